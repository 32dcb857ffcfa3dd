// Small text helpers the screens share.

/** First character of the e-mail in upper case, "U" without an e-mail. */
export function avatarLetter(email: string | null | undefined): string {
  const first = email ? Array.from(email)[0] : undefined;
  return first ? first.toUpperCase() : "U";
}
