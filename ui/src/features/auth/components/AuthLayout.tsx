import { useState, type ReactNode } from "react";
import { assetUrl } from "../../../components/assets";
import { LogoMark, Wordmark } from "../../../components/brand/Brand";
import { useMediaQuery } from "../../../components/useMediaQuery";
import { ThemeToggleButton } from "./ThemeToggleButton";

/**
 * Whether the web view's media player can load files of a page served with `protocol`. WebKitGTK
 * plays only http(s), file, data and blob addresses: from the app's own scheme the video would
 * never play, yet creating it (even asking `canPlayType`) sets up the media framework, which then
 * stays in the page's process for as long as the window is open.
 */
export function videoPlaysFrom(protocol: string): boolean {
  return protocol === "http:" || protocol === "https:" || protocol === "file:";
}

/**
 * Poster with the muted looping video over it; the video only on wide windows without reduced
 * motion, where the page's own files can play.
 */
export function MediaPanel() {
  const wide = useMediaQuery("(min-width: 768px)");
  const reducedMotion = useMediaQuery("(prefers-reduced-motion: reduce)");
  const [playing, setPlaying] = useState(false);
  const playable = videoPlaysFrom(window.location.protocol);
  return (
    <div data-testid="auth-media" className="relative my-2 hidden min-h-0 overflow-hidden rounded-3xl bg-[#1a1033] md:block">
      <img
        src={assetUrl("/auth/media/v2/login-poster.jpg")}
        alt=""
        aria-hidden="true"
        className="absolute inset-0 h-full w-full object-cover"
        draggable={false}
      />
      {wide && !reducedMotion && playable ? (
        <video
          data-testid="auth-video"
          className={`absolute inset-0 h-full w-full object-cover transition-opacity duration-700 ${playing ? "opacity-100" : "opacity-0"}`}
          poster={assetUrl("/auth/media/v2/login-poster.jpg")}
          muted
          loop
          autoPlay
          playsInline
          preload="auto"
          aria-hidden="true"
          onCanPlay={() => setPlaying(true)}
        >
          <source src={assetUrl("/auth/media/v2/login.webm")} type="video/webm" />
          <source src={assetUrl("/auth/media/v2/login.mp4")} type="video/mp4" />
        </video>
      ) : null}
    </div>
  );
}

export function AuthLayout({ media, children }: { media: boolean; children: ReactNode }) {
  return (
    <div className="flex h-screen flex-col overflow-hidden bg-paper text-slate-900 dark:bg-[#07080d] dark:text-slate-100">
      <header data-drag-region className="flex h-14 shrink-0 items-center gap-2.5 px-6 pt-1">
        <LogoMark className="h-7 w-7" />
        <Wordmark className="h-[18px]" />
      </header>
      <main
        className={`mx-auto grid min-h-0 w-full flex-1 gap-8 px-6 pb-4 ${media ? "max-w-5xl md:grid-cols-[minmax(0,1fr)_minmax(0,1fr)]" : "max-w-md"}`}
      >
        <div className="flex min-h-0 flex-col overflow-y-auto py-2"><div className="my-auto">{children}</div></div>
        {media ? <MediaPanel /> : null}
      </main>
      <ThemeToggleButton />
    </div>
  );
}
