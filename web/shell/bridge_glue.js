// Installs window.__QUORVIN__ over one WebKit script-message handler; the native shell injects it at document start.
(function installQuorvinBridge() {
  "use strict";
  if (window.__QUORVIN__) return;

  var HANDLER = "quorvin";
  var nextId = 1;
  var pending = new Map(); // id -> { resolve, reject }
  var listeners = new Map(); // event name -> Set of handlers

  function post(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
      if (!channel) {
        reject("Native bridge unavailable: no script-message handler '" + HANDLER + "'");
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(JSON.stringify({ id: id, kind: kind, name: name, args: args || {} }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  var bridge = {
    invoke: function (command, args) {
      return post("invoke", String(command), args);
    },
    call: function (operation, args) {
      return post("call", String(operation), args);
    },
    listen: function (event, handler) {
      var name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      // Each subscription is its own entry, so the same function may listen twice and unlisten once.
      var entry = function (message) {
        handler(message);
      };
      listeners.get(name).add(entry);
      return Promise.resolve(function unlisten() {
        var set = listeners.get(name);
        if (set) set.delete(entry);
      });
    },
    // Called by the shell: settles the call with that id; value is the result, or the error value when ok is false.
    __reply: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    // Called by the shell: delivers one event to every handler listening to it.
    __emit: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set).forEach(function (handler) {
        try {
          handler({ event: event, payload: payload === undefined ? null : payload });
        } catch (error) {
          console.error("Event handler failed:", error);
        }
      });
    },
  };

  Object.defineProperty(window, "__QUORVIN__", { value: Object.freeze(bridge), writable: false, configurable: false });
})();
