import { describe, expect, it } from "vitest";
import { pickClientName } from "./pick_client_name";

const WINDOWS = { "64-bit DirectX": "orvik_dx_x64.exe", "64-bit OpenGL": "orvik_gl_x64.exe" };
const OPENGL_FIRST = { "Legacy OpenGL": "a", "Classic DirectX 9": "b" };

function queries(clients: unknown, engine: unknown) {
  return {
    clients: () => (clients instanceof Error ? Promise.reject(clients.message) : Promise.resolve(clients)),
    graphicsEngine: () => (engine instanceof Error ? Promise.reject(engine.message) : Promise.resolve(engine)),
  };
}

describe("pickClientName", () => {
  it.each([
    ["engine 1 prefers DirectX", WINDOWS, 1, "64-bit DirectX"],
    ["engine 2 prefers OpenGL", WINDOWS, 2, "64-bit OpenGL"],
    ["engine 2 with only OpenGL", { OpenGL: "orvik" }, 2, "OpenGL"],
    ["engine 1 without DirectX falls back to the first name", { OpenGL: "orvik", Vulkan: "v" }, 1, "OpenGL"],
    ["engine 0 picks DirectX over order", OPENGL_FIRST, 0, "Classic DirectX 9"],
    ["engine 0 without DirectX picks the first name", { Zeta: "z", OpenGL: "o" }, 0, "Zeta"],
    ["unknown engine answer is ignored", WINDOWS, "2", "64-bit DirectX"],
    ["failed engine query is ignored", OPENGL_FIRST, new Error("no client"), "Classic DirectX 9"],
    ["case is ignored", { "64-BIT OPENGL": "x", "64-bit directx": "y" }, 2, "64-BIT OPENGL"],
    ["no clients gives empty", {}, 1, ""],
    ["failed clients lookup gives empty", new Error("Config key 'CLIENTS' not set"), 1, ""],
    ["a non-map gives empty", ["OpenGL"], 2, ""],
    ["null gives empty", null, 2, ""],
  ])("%s", async (_name, clients, engine, expected) => {
    expect(await pickClientName(queries(clients, engine))).toBe(expected);
  });
});
