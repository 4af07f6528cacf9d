#include "platform/gtk/gtk_internal.hpp"

namespace vexo::platform::gtk {

// The same page side as the page tests' stand-in: invoke answers a promise of the JSON answer or
// rejects with the error text; callback registers a function that emitted events reach (the
// native side calls it through `run`). Calls travel as one JSON text to the script message
// handler "vexo", whose reply is {"ok": value} or {"error": text}.
const std::string_view kBridgeScript = R"bridge((function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.vexo;
  if (!channel || window.__VEXO_IPC__) return;
  var post = channel.postMessage.bind(channel);
  var callbacks = new Map();
  var nextId = 1;
  function invoke(command, args) {
    var text;
    try {
      text = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject('the arguments of ' + command + ' are not JSON');
    }
    return post(text).then(function (answer) {
      var settled = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(settled, 'error')) throw settled.error;
      return settled.ok;
    });
  }
  function callback(fn, once) {
    var id = nextId++;
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return fn(data);
    });
    return id;
  }
  function run(id, data) {
    var fn = callbacks.get(id);
    if (fn) fn(data);
  }
  Object.defineProperty(window, '__VEXO_IPC__', {
    value: Object.freeze({ invoke: invoke, callback: callback, run: run }),
    enumerable: false,
  });
})();)bridge";

}  // namespace vexo::platform::gtk
