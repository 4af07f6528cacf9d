// The pages' one way to the program: `vexoBridge`, over the IPC bridge the window shell installs
// before any page script runs (`window.__VEXO_IPC__`). Outside the program there is no IPC bridge:
// `present` is false, `invoke` rejects, `send` and `listen` do nothing, and each page draws its own
// sample data instead.
'use strict';

(function () {
  const ipc = () => window.__VEXO_IPC__;

  // A promise of the command's JSON answer; rejects with the program's error text.
  function invoke(command, args) {
    return Promise.resolve().then(() => ipc().invoke(command, args || {}));
  }

  // For the commands whose answers the page never waits for: the answer and any failure are dropped.
  function send(command, args) {
    const bridge = ipc();
    if (!bridge) return;
    try {
      Promise.resolve(bridge.invoke(command, args)).catch(() => {});
    } catch (e) {
      /* the page carries on without the native side */
    }
  }

  // Calls `fn` with each payload of the program's `event`.
  function listen(event, fn) {
    const bridge = ipc();
    if (!bridge || typeof bridge.callback !== 'function') return;
    try {
      const handler = bridge.callback((message) => fn(message && message.payload));
      Promise.resolve(bridge.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler })).catch(() => {});
    } catch (e) {
      /* no events: the page still works from its own reads */
    }
  }

  Object.defineProperty(window, 'vexoBridge', {
    value: Object.freeze({
      get present() {
        return !!ipc();
      },
      invoke,
      send,
      listen,
    }),
  });
})();
