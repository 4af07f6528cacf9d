// The overlay page's entry point: the native side hands one command at a time to `vexoFx`, which
// passes it to the drawing of fx-ghost.js. The page also keeps its own context menu away and
// follows the system's colour scheme.
'use strict';

(function () {
  const handlers = {
    screen(c) {
      window.vexoGhostScreen({ x: c.x, y: c.y, scale: c.scale });
      window.vexoGhostMotion(c.motion);
    },
    ghost: (c) => window.vexoGhost(c),
    'ghost-awaiting': (c) => window.vexoGhostAwaiting(c),
    fly: (c) => window.vexoFly(c),
  };

  window.vexoFx = function (command) {
    try {
      const handle = command && Object.prototype.hasOwnProperty.call(handlers, command.type) && handlers[command.type];
      if (handle) handle(command);
    } catch (e) {
      // One bad command must not stop the next ones.
      console.error('[fx]', e);
    }
  };

  document.addEventListener('contextmenu', (e) => e.preventDefault());

  const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
  const followScheme = () => document.documentElement.classList.toggle('dark', darkQuery.matches);
  followScheme();
  darkQuery.addEventListener('change', followScheme);
})();
