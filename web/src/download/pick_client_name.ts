// Chooses which game client "Play" starts, from the configured clients and the engine the client last used.

export interface ClientChoiceQueries {
  clients(): Promise<unknown>;
  graphicsEngine(): Promise<unknown>;
}

const DIRECTX = "directx";
const OPENGL = "opengl";

function firstContaining(names: string[], word: string): string | undefined {
  return names.find((name) => name.toLowerCase().includes(word));
}

/** Resolves to the chosen display name; "" when no clients are configured or the lookup fails. */
export async function pickClientName(queries: ClientChoiceQueries): Promise<string> {
  let clients: unknown;
  try {
    clients = await queries.clients();
  } catch (error) {
    console.error("Failed to load clients:", error);
    return "";
  }
  if (!clients || typeof clients !== "object" || Array.isArray(clients)) return "";
  const names = Object.keys(clients);
  if (names.length === 0) return "";

  try {
    const engine = await queries.graphicsEngine();
    const preferred = engine === 1 ? firstContaining(names, DIRECTX) : engine === 2 ? firstContaining(names, OPENGL) : undefined;
    if (preferred !== undefined) return preferred;
  } catch {
    // An unknown engine falls back to the default choice below.
  }
  return firstContaining(names, DIRECTX) ?? names[0];
}
