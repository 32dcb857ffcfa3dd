// Small text helpers the screens share.

/** First character of the e-mail in upper case, "U" without an e-mail. */
export function avatarLetter(email: string | null | undefined): string {
  const first = email ? Array.from(email)[0] : undefined;
  return first ? first.toUpperCase() : "U";
}

/**
 * A length in whole seconds as the screens show it: H:MM:SS with hours (hours not padded),
 * otherwise MM:SS. 65 → "01:05", 3725 → "1:02:05". Negative or unknown lengths show as "00:00".
 */
export function formatDuration(totalSeconds: number): string {
  const whole = Number.isFinite(totalSeconds) && totalSeconds > 0 ? Math.floor(totalSeconds) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const seconds = whole % 60;
  const two = (value: number) => String(value).padStart(2, "0");
  return hours > 0 ? `${hours}:${two(minutes)}:${two(seconds)}` : `${two(minutes)}:${two(seconds)}`;
}

const startFormat = new Intl.DateTimeFormat("es-CO", { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });

/** When a recording started (milliseconds since 1970), in the Colombian Spanish locale's own order. */
export function formatStartTime(ms: number): string {
  return startFormat.format(new Date(ms));
}
