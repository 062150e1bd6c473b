// Installs window.__QUORVIN__ over one WebKit script-message handler; the native shell injects it at document start.
// The handler is not reachable from the page's own script world: a message is handed to the shell's isolated
// world through the document (an attribute and an event), and that world passes it on only from the top frame
// of the launcher's own page.
(function installQuorvinBridge() {
  "use strict";
  if (window.__QUORVIN__) return;

  var HANDLER = "quorvin";
  var POST_EVENT = "quorvin-bridge-post";
  var POST_ATTRIBUTE = "data-quorvin-post";
  var nextId = 1;
  var pending = new Map(); // id -> { resolve, reject }
  var listeners = new Map(); // event name -> Set of handlers

  // True when the shell's side took the message (it removes the attribute).
  function send(text) {
    var root = document.documentElement;
    root.setAttribute(POST_ATTRIBUTE, text);
    document.dispatchEvent(new Event(POST_EVENT));
    if (root.getAttribute(POST_ATTRIBUTE) === null) return true;
    root.removeAttribute(POST_ATTRIBUTE);
    return false;
  }

  function post(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      var sent;
      try {
        sent = send(JSON.stringify({ id: id, kind: kind, name: name, args: args || {} }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
        return;
      }
      if (!sent) {
        pending.delete(id);
        reject("Native bridge unavailable: no script-message handler '" + HANDLER + "'");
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
