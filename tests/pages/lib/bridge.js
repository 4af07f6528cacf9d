// A stand-in for the window shell's IPC bridge, injected before the page's scripts as the shell
// injects the real one. The page side is the same:
//
//   window.__VEXO_IPC__.invoke(command, args)  -> Promise of the JSON answer; rejects with a text
//   window.__VEXO_IPC__.callback(fn, once)     -> id the native side calls fn by
//   invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id }) -> event id
//   invoke('plugin:event|unlisten', { event, eventId })
//   an emitted event reaches the handler as { event, id, payload }
//
// Calls are decided by the program's rules (from the build's manifest) for the window label the
// test gives: a shell command without a grant is refused "Command X not allowed by ACL", an unknown
// name "Command X not found". The test controls the rest through window.__vexoFake:
//   calls                    every call, in order: { command, args }
//   answer(command, value)   resolve the command with value (a function gets args and answers)
//   reject(command, text)    reject the command with text
//   emit(event, payload)     deliver an event to the page's listeners
// A program command the test gave no answer for rejects with "no answer for X in this test".
'use strict';

const { manifest } = require('./assets');

function bridgeScript({ label, local = true, answers = {}, rejections = {} }) {
  const config = {
    label,
    local,
    answers,
    rejections,
    grants: manifest.grants,
    commands: manifest.commands,
    channelFetch: manifest.channelFetch,
  };
  return `(${install.toString()})(${JSON.stringify(config)});`;
}

// Runs in the page.
function install(config) {
  const answers = new Map(Object.entries(config.answers).map(([k, v]) => [k, { value: v }]));
  for (const [k, text] of Object.entries(config.rejections)) answers.set(k, { error: text });
  const callbacks = new Map();
  const listeners = [];
  let nextId = 1;
  const calls = [];

  function decide(command) {
    if (command === config.channelFetch) return null;
    if (command.startsWith('plugin:')) {
      const labels = config.grants[command] || [];
      return config.local && labels.includes(config.label) ? null : `Command ${command} not allowed by ACL`;
    }
    if (!config.local) return `Command ${command} not allowed by ACL`;
    if (!config.commands.includes(command)) return `Command ${command} not found`;
    return null;
  }

  function shellCommand(command, args) {
    if (command === 'plugin:event|listen') {
      const id = nextId++;
      listeners.push({ id, event: args.event, handler: args.handler });
      return id;
    }
    if (command === 'plugin:event|unlisten') {
      const at = listeners.findIndex((l) => l.id === args.eventId);
      if (at >= 0) listeners.splice(at, 1);
      return null;
    }
    return null;
  }

  function invoke(command, args = {}) {
    calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
    const refusal = decide(command);
    if (refusal) return Promise.reject(refusal);
    if (answers.has(command)) {
      const { value, error } = answers.get(command);
      if (error !== undefined) return Promise.reject(error);
      return Promise.resolve(typeof value === 'function' ? value(args) : value);
    }
    if (command.startsWith('plugin:')) return Promise.resolve(shellCommand(command, args));
    return Promise.reject(`no answer for ${command} in this test`);
  }

  function callback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }

  Object.defineProperty(window, '__VEXO_IPC__', {
    value: Object.freeze({ invoke, callback }),
    enumerable: false,
  });
  Object.defineProperty(window, '__vexoFake', {
    value: {
      calls,
      answer(command, value) {
        answers.set(command, { value });
      },
      reject(command, text) {
        answers.set(command, { error: text });
      },
      emit(event, payload) {
        for (const l of listeners.filter((x) => x.event === event)) {
          const fn = callbacks.get(l.handler);
          if (fn) fn({ event, id: l.id, payload });
        }
      },
    },
    enumerable: false,
  });
}

module.exports = { bridgeScript };
