// The page's only door to the native shell: commands, events and shell services over window.__QUORVIN__.

/** Shape of the global the native shell installs before the page's script runs (see docs/bridge.md). */
export interface NativeGlobal {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: EventMessage<unknown>) => void): Promise<() => void>;
  call(operation: string, args?: Record<string, unknown>): Promise<unknown>;
}

export interface EventMessage<T> {
  event: string;
  payload: T;
}

declare global {
  interface Window {
    __QUORVIN__?: NativeGlobal;
  }
}

export const BRIDGE_MISSING_ERROR = "Native bridge unavailable: window.__QUORVIN__ is not installed";

function native(): NativeGlobal | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORVIN__;
}

// Rejections from the shell are already texts for the application's commands; anything else is turned into one.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** Invokes one of the application's commands; rejects with the command's error text. */
export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = native();
  if (!bridge) return Promise.reject(BRIDGE_MISSING_ERROR);
  return bridge.invoke(command, args ?? {}) as Promise<T>;
}

/** Subscribes to a native event; resolves to the function that unsubscribes. */
export function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<() => void> {
  const bridge = native();
  if (!bridge) return Promise.reject(BRIDGE_MISSING_ERROR);
  return bridge.listen(event, handler as (message: EventMessage<unknown>) => void);
}

function call<T>(operation: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = native();
  if (!bridge) return Promise.reject(BRIDGE_MISSING_ERROR);
  return bridge.call(operation, args ?? {}) as Promise<T>;
}

export interface StoreOptions {
  autoSave?: boolean;
  defaults?: Record<string, unknown>;
}

/** A page-side key-value store file, addressed by its name (for example "settings.json"). */
export class Store {
  constructor(readonly name: string) {}

  get<T>(key: string): Promise<T | undefined> {
    return call<T | null>("store.get", { store: this.name, key }).then((value) => value ?? undefined);
  }
  set(key: string, value: unknown): Promise<void> {
    return call("store.set", { store: this.name, key, value });
  }
  has(key: string): Promise<boolean> {
    return call("store.has", { store: this.name, key });
  }
  delete(key: string): Promise<boolean> {
    return call("store.delete", { store: this.name, key });
  }
  clear(): Promise<void> {
    return call("store.clear", { store: this.name });
  }
  reset(): Promise<void> {
    return call("store.reset", { store: this.name });
  }
  keys(): Promise<string[]> {
    return call("store.keys", { store: this.name });
  }
  values(): Promise<unknown[]> {
    return call("store.values", { store: this.name });
  }
  entries(): Promise<[string, unknown][]> {
    return call("store.entries", { store: this.name });
  }
  length(): Promise<number> {
    return call("store.length", { store: this.name });
  }
  reload(): Promise<void> {
    return call("store.reload", { store: this.name });
  }
  save(): Promise<void> {
    return call("store.save", { store: this.name });
  }
}

/** Opens (or reuses) a store file; automatic saving on and no defaults unless given. */
export async function loadStore(name: string, options: StoreOptions = {}): Promise<Store> {
  await call("store.load", { store: name, autoSave: options.autoSave ?? true, defaults: options.defaults ?? {} });
  return new Store(name);
}

/** Shows an item in the file manager; the shell allows only items of the launcher's own folders. */
export function revealItem(path: string): Promise<void> {
  return call("opener.reveal_item", { path });
}

/** Opens an address in the system's default handler (mailto:, tel:, http:, https: only). */
export function openUrl(url: string): Promise<void> {
  return call("opener.open_url", { url });
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  /** The launcher may not replace itself (a system-wide install): updates come from the package manager. */
  systemManaged?: boolean;
}

/** An update found by the self-updater; the handle stays valid for the life of the page. */
export class Update {
  readonly version: string;
  readonly systemManaged: boolean;
  /** The feed's release notes, when it has any. */
  readonly notes: string | null;
  constructor(readonly info: UpdateInfo) {
    this.version = info.version;
    this.systemManaged = info.systemManaged === true;
    this.notes = typeof info.body === "string" ? info.body : null;
  }

  /** Downloads, verifies and installs the update; progress reports arrive in order before it resolves. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const progressEvent = `updater-progress-${this.info.rid}-${Date.now()}`;
    const unlisten = await listen<DownloadEvent>(progressEvent, (message) => onEvent?.(message.payload));
    try {
      await call("updater.download_and_install", { rid: this.info.rid, progressEvent });
    } finally {
      unlisten();
    }
  }
}

/** Asks the self-updater's feed for a newer launcher; null when the launcher is current. */
export async function checkForUpdate(): Promise<Update | null> {
  const info = await call<UpdateInfo | null>("updater.check");
  return info ? new Update(info) : null;
}

export function relaunch(): Promise<void> {
  return call("process.relaunch");
}

export function exitProcess(code = 0): Promise<void> {
  return call("process.exit", { code });
}

/** The launcher's one window. */
export const appWindow = {
  close: (): Promise<void> => call("window.close"),
  startDragging: (): Promise<void> => call("window.start_dragging"),
  toggleMaximize: (): Promise<void> => call("window.toggle_maximize"),
  minimize: (): Promise<void> => call("window.minimize"),
  /** Read-only queries such as "title", "inner_size", "is_maximized" (list in docs/bridge.md). */
  query: <T>(name: string): Promise<T> => call("window.query", { name }),
};

export function message(text: string, options: { title?: string; kind?: "info" | "warning" | "error" } = {}): Promise<void> {
  return call("dialog.message", { message: text, ...options });
}
