// The brand's logo mark and wordmark.
import { assetUrl } from "../assets";

export function LogoMark({ className = "h-8 w-8" }: { className?: string }) {
  return <img src={assetUrl("/quorellaLogoMark.png")} alt="Quorella" className={`${className} select-none`} draggable={false} />;
}

/** The product's wordmark, drawn in the current text colour. */
export function Wordmark({ className = "h-5" }: { className?: string }) {
  return (
    <img
      src={assetUrl("/quorellaWordmark.svg")}
      alt=""
      aria-hidden="true"
      className={`${className} w-auto select-none dark:brightness-0 dark:invert`}
      draggable={false}
    />
  );
}
