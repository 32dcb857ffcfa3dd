// The hosted backend's object storage in tests, on the fake network: the routes the backend
// client calls to upload, sign and remove objects, with the objects in memory (name, size, type,
// owner). Signed links carry a token the fake web API checks.
import { appConfig } from "../lib/config";
import type { FakeAuth } from "./fakeAuth";
import { json, type FakeNetwork, type SentRequest } from "./fakeNetwork";

export const STORAGE_URL = `${appConfig.supabaseUrl}/storage/v1`;

export interface StoredObject {
  bucket: string;
  name: string;
  size: number;
  type: string;
  owner: string;
}

export interface FakeStorage {
  /** Objects by "bucket/name". */
  objects: Map<string, StoredObject>;
  /** The names removed so far, oldest first. */
  removed: string[];
  /** The object a signed link opens, or null. */
  objectOfLink(url: string): StoredObject | null;
  /** Addresses of the three routes, for scripting answers with `network.answerNext`. */
  routes: { upload: string; sign: string; remove: (bucket: string) => string };
}

export const storageError = (status: number, error: string, message: string) => json({ statusCode: String(status), error, message }, status);

export function installFakeStorage(network: FakeNetwork, auth: FakeAuth): FakeStorage {
  const objects = new Map<string, StoredObject>();
  const links = new Map<string, string>();
  const removed: string[] = [];
  let sequence = 0;

  const ownerOf = (request: SentRequest) => auth.userOfToken((request.headers.get("authorization") ?? "").replace(/^Bearer /, "") || null);
  const keyOf = (request: SentRequest, route: string) => decodeURIComponent(request.url.pathname.slice(`/storage/v1/${route}/`.length));

  network.on("POST", `${STORAGE_URL}/object/*`, (request) => {
    const user = ownerOf(request);
    if (!user) return storageError(403, "Unauthorized", "new row violates row-level security policy");
    const key = keyOf(request, "object");
    if (objects.has(key)) return storageError(409, "Duplicate", "The resource already exists");
    const form = request.raw instanceof FormData ? request.raw : null;
    const file = form?.get("") ?? null;
    const blob = file instanceof Blob ? file : null;
    const slash = key.indexOf("/");
    objects.set(key, { bucket: key.slice(0, slash), name: key.slice(slash + 1), size: blob?.size ?? 0, type: blob?.type ?? "", owner: user.id });
    return json({ Id: `object-${(sequence += 1)}`, Key: key });
  });

  network.on("POST", `${STORAGE_URL}/object/sign/*`, (request) => {
    const key = keyOf(request, "object/sign");
    const object = objects.get(key);
    if (!object || object.owner !== ownerOf(request)?.id) return storageError(400, "not_found", "Object not found");
    const token = `signed-${(sequence += 1)}`;
    links.set(token, key);
    return json({ signedURL: `/object/sign/${key}?token=${token}` });
  });

  const removeRoute = (bucket: string) => `${STORAGE_URL}/object/${bucket}`;
  network.on("DELETE", `${STORAGE_URL}/object/*`, (request) => {
    const bucket = request.url.pathname.split("/").pop() ?? "";
    const names = ((request.json() as { prefixes?: string[] } | null)?.prefixes ?? []).filter((name) => objects.get(`${bucket}/${name}`)?.owner === ownerOf(request)?.id);
    for (const name of names) {
      objects.delete(`${bucket}/${name}`);
      removed.push(name);
    }
    return json(names.map((name) => ({ name, bucket_id: bucket })));
  });

  return {
    objects,
    removed,
    objectOfLink(url) {
      const token = new URL(url).searchParams.get("token");
      const key = token ? links.get(token) : undefined;
      return key ? (objects.get(key) ?? null) : null;
    },
    routes: { upload: `${STORAGE_URL}/object/*`, sign: `${STORAGE_URL}/object/sign/*`, remove: removeRoute },
  };
}
