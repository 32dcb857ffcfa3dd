import type { ReactNode } from "react";
import { appConfig } from "../../../lib/config";
import { openUrl } from "../../../lib/bridge";
import { LinkButton } from "./fields";

export const PRODUCT_NAME = "Quorella";

export function open(path: string) {
  void openUrl(`${appConfig.apiBaseUrl}${path}`).catch(() => undefined);
}

export function Heading({ lines, lead }: { lines: ReactNode[]; lead: string }) {
  return (
    <div className="mb-5 space-y-2.5">
      <h1 className="text-[1.9rem] font-bold leading-[1.1] tracking-tight text-slate-900 dark:text-white">
        {lines.map((line, index) => (
          <span key={index} className="block">
            {line}
          </span>
        ))}
      </h1>
      <p className="text-[15px] leading-relaxed text-slate-600 dark:text-slate-400">{lead}</p>
    </div>
  );
}

export function Separator() {
  return (
    <div className="my-4 flex items-center gap-3 text-xs uppercase tracking-wider text-slate-400" role="separator">
      <span className="h-px flex-1 bg-slate-200 dark:bg-slate-800" />o<span className="h-px flex-1 bg-slate-200 dark:bg-slate-800" />
    </div>
  );
}

export function TermsLine({ opening }: { opening: string }) {
  return (
    <p className="mt-4 text-center text-xs leading-relaxed text-slate-500 dark:text-slate-400">
      {opening} <LinkButton onClick={() => open("/terminos")}>Términos</LinkButton> y nuestra{" "}
      <LinkButton onClick={() => open("/privacidad")}>Política de Privacidad</LinkButton>.
    </p>
  );
}

export function SwitchLine({ question, action, onAction }: { question: string; action: string; onAction: () => void }) {
  return (
    <p className="mt-4 text-center text-sm text-slate-600 dark:text-slate-400">
      {question} <LinkButton onClick={onAction}>{action}</LinkButton>
    </p>
  );
}
