import { describe, expect, it } from "vitest";
import { ApiClientError, CONNECTION_TEXT, errorMessage, friendlyAuthError } from "./errors";
import { planBadges, planIdOf, planNames } from "./plans";

const FALLBACK = "Texto de respaldo.";

describe("friendlyAuthError", () => {
  it.each([
    ["Failed to fetch", CONNECTION_TEXT],
    ["FAILED TO FETCH", CONNECTION_TEXT],
    ["Load failed", CONNECTION_TEXT],
    ["The network connection timed out", CONNECTION_TEXT],
    ["Network request failed", CONNECTION_TEXT],
    ["Invalid login credentials", "Correo o contraseña incorrectos."],
    ["User already registered", "Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña."],
    ["A user with this email address has already been registered", "Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña."],
    ["Account already exists and too many attempts", "Ya existe una cuenta con este correo. Inicia sesión o recupera tu contraseña."],
    ["Password should be at least 6 characters.", "La contraseña debe tener al menos 6 caracteres."],
    ["Email not confirmed", "Confirma tu correo desde el enlace que te enviamos y vuelve a intentarlo."],
    ["email rate limit exceeded", "Demasiados intentos. Espera un momento e intenta de nuevo."],
    ["For security purposes, you can only request this after 42 seconds.", "Demasiados intentos. Espera un momento e intenta de nuevo."],
    ["Too many requests", "Demasiados intentos. Espera un momento e intenta de nuevo."],
    ["Unable to validate email address: invalid format", "Revisa que el correo esté bien escrito."],
    ["invalid flow state, no valid flow state found", FALLBACK],
    ["", FALLBACK],
  ])("maps %j", (message, expected) => {
    expect(friendlyAuthError(new Error(message), FALLBACK)).toBe(expected);
  });

  it("maps error-like objects of the backend client, not strings or null", () => {
    expect(friendlyAuthError({ message: "Invalid login credentials", status: 400 }, FALLBACK)).toBe("Correo o contraseña incorrectos.");
    expect(friendlyAuthError("Invalid login credentials", FALLBACK)).toBe(FALLBACK);
    expect(friendlyAuthError(null, FALLBACK)).toBe(FALLBACK);
    expect(friendlyAuthError(undefined, FALLBACK)).toBe(FALLBACK);
  });
});

describe("errorMessage", () => {
  it.each([
    [new ApiClientError("Plan agotado", 402, { error: "Plan agotado" }), "Plan agotado"],
    [new Error("Se cortó la conexión"), "Se cortó la conexión"],
    [{ message: "objeto con mensaje" }, "objeto con mensaje"],
    [new Error(""), FALLBACK],
    ["texto suelto", FALLBACK],
    [null, FALLBACK],
  ])("%#", (error, expected) => {
    expect(errorMessage(error, FALLBACK)).toBe(expected);
  });
});

describe("plans", () => {
  it.each([
    ["free", "Plan Básico", "GRATIS", "GRATIS"],
    ["lite", "Plan Lite", "LITE", "LITE"],
    ["pro", "Plan Profesional", "PRO", "PRO"],
    ["enterprise", "Plan Enterprise", "ENTERPRISE", "ENTERPRISE"],
    ["platinum", "Plan Básico", "GRATIS", "GRATIS"],
    [null, "Plan Básico", "GRATIS", "GRATIS"],
    [undefined, "Plan Básico", "GRATIS", "GRATIS"],
    ["toString", "Plan Básico", "GRATIS", "GRATIS"],
  ])("plan %j", (plan, name, tag, badge) => {
    const id = planIdOf(plan);
    expect(planNames[id]).toEqual({ name, tag });
    expect(planBadges[id].label).toBe(badge);
  });

  it("draws the free badge grey and the paid ones in the brand colour", () => {
    expect(planBadges.free.className).toMatch(/slate/);
    expect(planBadges.pro.className).toMatch(/bg-brand-fill text-white/);
    expect(planBadges.enterprise.className).toMatch(/bg-brand-strong text-white/);
  });
});
