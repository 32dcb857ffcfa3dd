// Puts the audio into the hosted backend's storage and makes the signed link the web API reads
// it from. A cancel signal is looked at between the steps; an upload under way runs to its end.
import { currentUserId, removeAudio, signedAudioUrl, uploadAudio } from "../../lib/backend";
import { contentTypeOf, extensionOf, objectPath, SIGNED_LINK_SECONDS, TEXTS, UPLOAD_LIMIT_BYTES } from "./rules";

/** Raised by `cancel`; the upload looks at it between its steps. */
export class CancelSignal {
  raised = false;
  raise(): void {
    this.raised = true;
  }
}

/** The failure of a cancelled generation: never shown. */
export class CancelledError extends Error {
  constructor() {
    super(TEXTS.cancelled);
    this.name = "CancelledError";
  }
}

/** The stored object and the signed link the web API reads it from. */
export interface Uploaded {
  signedUrl: string;
  storageType: "supabase";
  path: string;
  contentType: string;
  extension: string;
  /** The account the audio was stored for. */
  userId: string;
}

/** The object path once the upload has stored it, so a later failure can remove it. */
export interface UploadProgress {
  stored: string | null;
}

export async function uploadForGeneration(audio: Blob, signal: CancelSignal, progress: UploadProgress): Promise<Uploaded> {
  if (audio.size > UPLOAD_LIMIT_BYTES) throw new Error(TEXTS.tooLarge);
  if (signal.raised) throw new CancelledError();
  const contentType = contentTypeOf(audio);
  const extension = extensionOf(contentType);
  let userId: string | null = null;
  try {
    userId = await currentUserId();
  } catch {
    userId = null;
  }
  if (!userId) throw new Error(TEXTS.notSignedIn);
  const path = objectPath(userId, extension);
  // A typeless blob is re-typed by reference (slice copies nothing) so storage records the type.
  const body = audio.type ? audio : audio.slice(0, audio.size, contentType);
  const { error } = await uploadAudio(path, body, contentType);
  if (error) throw new Error(TEXTS.uploadFailed(error.message));
  progress.stored = path;
  if (signal.raised) {
    progress.stored = null;
    await removeAudio(path);
    throw new CancelledError();
  }
  let signedUrl: string | null = null;
  try {
    const signed = await signedAudioUrl(path, SIGNED_LINK_SECONDS);
    signedUrl = signed.error ? null : signed.signedUrl;
  } catch {
    signedUrl = null;
  }
  if (!signedUrl) {
    progress.stored = null;
    await removeAudio(path);
    throw new Error(TEXTS.noSignedLink);
  }
  return { signedUrl, storageType: "supabase", path, contentType, extension, userId };
}
