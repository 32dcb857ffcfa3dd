// Public files are addressed relative to the page, so the build works from quorella://localhost/
// and from any folder that serves it.
export function assetUrl(path: string): string {
  return `${import.meta.env.BASE_URL}${path.replace(/^\//, "")}`;
}
