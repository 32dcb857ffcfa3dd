// The sign-in forms check their fields in the page, in Spanish (the forms set noValidate, so the
// web view never shows its own messages). The first failing field, in form order, gives the text.

export const MIN_PASSWORD_LENGTH = 6;

export const FIELD_TEXTS = {
  nameEmpty: "Escribe tu nombre.",
  emailEmpty: "Escribe tu correo.",
  emailMalformed: "Revisa que el correo esté bien escrito.",
  passwordEmpty: "Escribe tu contraseña.",
  passwordShort: `La contraseña debe tener al menos ${MIN_PASSWORD_LENGTH} caracteres.`,
} as const;

// The address form an e-mail input accepts (the HTML standard's "valid e-mail address").
const EMAIL =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export type FieldCheck =
  | { kind: "name"; value: string }
  | { kind: "email"; value: string }
  | { kind: "password"; value: string }
  | { kind: "new-password"; value: string };

function checkOne(field: FieldCheck): string | null {
  switch (field.kind) {
    case "name":
      return field.value.trim() === "" ? FIELD_TEXTS.nameEmpty : null;
    case "email": {
      const address = field.value.trim();
      if (address === "") return FIELD_TEXTS.emailEmpty;
      return EMAIL.test(address) ? null : FIELD_TEXTS.emailMalformed;
    }
    case "password":
      return field.value === "" ? FIELD_TEXTS.passwordEmpty : null;
    case "new-password":
      return field.value.length < MIN_PASSWORD_LENGTH ? FIELD_TEXTS.passwordShort : null;
  }
}

/** The text for the first field that fails its check, or null when every field passes. */
export function checkFields(fields: FieldCheck[]): string | null {
  for (const field of fields) {
    const text = checkOne(field);
    if (text) return text;
  }
  return null;
}
