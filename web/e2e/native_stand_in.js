// Stand-in for the native shell inside the test browser: answers the bridge's wire messages and records every call.
// Loaded before shell/bridge_glue.js; the scenario arrives in window.__SCENARIO__.
(function installStandIn() {
  "use strict";
  var scenario = window.__SCENARIO__ || {};
  var calls = [];
  var held = new Map(); // name -> list of message ids waiting for the test to settle them
  var stores = {};
  var nextRid = 1;
  var manual = new Set(scenario.manual || []);
  // Native answers the test may change while the page runs.
  var live = {
    clientRunning: Boolean(scenario.clientRunning),
    installedPlayable: Boolean(scenario.installedPlayable),
    installLocation: scenario.installLocation || {
      path: "/home/player/.local/share/Quorvin",
      install_dir: "/home/player/.local/share/Quorvin/orvik",
      is_default: true,
      default_path: "/home/player/.local/share/Quorvin",
      free_bytes: 42e9,
      installed: true,
    },
  };

  function reply(id, ok, value) {
    // Answers go through the same entry point a shell would evaluate, one task later.
    setTimeout(function () {
      window.__QUORVIN__.__reply(id, ok, value === undefined ? null : value);
    }, 0);
  }

  function store(name) {
    if (!stores[name]) stores[name] = Object.assign({}, (scenario.stores || {})[name]);
    return stores[name];
  }

  function answerInvoke(name, args) {
    var config = scenario.config || {};
    switch (name) {
      case "get_config":
        if (Object.prototype.hasOwnProperty.call(config, args.key)) return [true, config[args.key]];
        return [false, "Config key '" + args.key + "' not set for platform 'linux'"];
      case "get_graphics_engine":
        return "engine" in scenario ? [true, scenario.engine] : [false, "no client settings"];
      case "start_download":
      case "start_game":
      case "apply_update":
      case "repair_client":
      case "verify_client":
      case "cancel_download":
      case "set_download_limit":
        return [true, null];
      case "is_client_running":
      case "is_game_running":
        return [true, live.clientRunning];
      case "check_installed_client":
        return [true, live.installedPlayable];
      case "get_repair_size":
        return [true, "repairSize" in scenario ? scenario.repairSize : null];
      case "get_versions":
        return [true, scenario.versions ?? { launcher: "2.0.1", installed: null, available: null }];
      case "get_folders":
        return [true, { game: "/home/player/.local/share/Quorvin/orvik", logs: "/home/player/.local/share/com.quorvin.launcher/logs" }];
      // The install folder: a system folder and a folder of photos are refused, any other is free to use.
      case "get_install_location":
        return [true, live.installLocation];
      case "check_install_location":
        if (/^\/usr(\/|$)/.test(args.path)) return [true, { path: args.path, ok: false, refusal: "This is a system folder. Choose a folder of your own.", free_bytes: 0, holds_game: false }];
        if (args.path === "/home/player/photos") return [true, { path: args.path, ok: false, refusal: "The new folder must be empty.", free_bytes: 0, holds_game: false }];
        return [true, { path: args.path, ok: true, refusal: null, free_bytes: 120e9, holds_game: false }];
      case "set_install_location":
      case "move_install":
        live.installLocation = Object.assign({}, live.installLocation, { path: args.path, install_dir: args.path + "/orvik", is_default: false, free_bytes: 120e9 });
        return [true, live.installLocation];
      default:
        return [false, "Unknown command: " + name];
    }
  }

  function answerCall(name, args) {
    var parts = name.split(".");
    if (parts[0] === "store") {
      var data = store(args.store);
      switch (parts[1]) {
        case "load": return [true, null];
        case "get": return [true, Object.prototype.hasOwnProperty.call(data, args.key) ? data[args.key] : null];
        case "set": data[args.key] = args.value; return [true, null];
        case "has": return [true, Object.prototype.hasOwnProperty.call(data, args.key)];
        case "delete": var had = args.key in data; delete data[args.key]; return [true, had];
        case "keys": return [true, Object.keys(data)];
        case "length": return [true, Object.keys(data).length];
      }
    }
    switch (name) {
      case "opener.reveal_item":
        return scenario.revealFails ? [false, "Cannot reveal " + args.path + ": not inside the launcher's folders"] : [true, null];
      case "opener.open_url":
        if (scenario.openUrlFails) return [false, "No application can open " + args.url];
        return /^(https?:|mailto:|tel:)/.test(args.url) ? [true, null] : [false, "URL not allowed: " + args.url];
      case "updater.check":
        if (!scenario.update) return [true, null];
        return [true, { rid: nextRid++, version: scenario.update.version, currentVersion: "2.0.1", date: null, body: scenario.update.notes ?? null, systemManaged: scenario.update.systemManaged === true }];
      case "updater.download_and_install":
      case "window.close":
      case "window.minimize":
      case "window.start_dragging":
      case "process.relaunch":
        return [true, null];
      default:
        return [false, "Operation not allowed: " + name];
    }
  }

  // The shell's side of the glue's hand-over: the message text in an attribute of the root element, then an event.
  function receive(text) {
    var message = JSON.parse(text);
    calls.push({ kind: message.kind, name: message.name, args: message.args, at: performance.now() });
    if (manual.has(message.name)) {
      if (!held.has(message.name)) held.set(message.name, []);
      held.get(message.name).push(message.id);
      return;
    }
    var answer = message.kind === "invoke" ? answerInvoke(message.name, message.args) : answerCall(message.name, message.args);
    reply(message.id, answer[0], answer[1]);
  }
  document.addEventListener("quorvin-bridge-post", function () {
    var root = document.documentElement;
    var text = root.getAttribute("data-quorvin-post");
    root.removeAttribute("data-quorvin-post");
    if (text !== null) receive(text);
  });

  // The test's handle on the native side.
  window.__standIn = {
    calls: calls,
    stores: function () { return JSON.parse(JSON.stringify(stores)); },
    setStoreValue: function (name, key, value) { store(name)[key] = value; },
    count: function (name) { return calls.filter(function (c) { return c.name === name; }).length; },
    heldCount: function (name) { return (held.get(name) || []).length; },
    settle: function (name, ok, value) {
      var ids = held.get(name) || [];
      if (ids.length === 0) throw new Error("no held call of " + name);
      window.__QUORVIN__.__reply(ids.shift(), ok, value === undefined ? null : value);
    },
    setLive: function (key, value) { live[key] = value; },
    emit: function (event, payload) { window.__QUORVIN__.__emit(event, payload === undefined ? null : payload); },
  };
})();
