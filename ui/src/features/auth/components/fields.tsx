// Form parts shared by the sign-in screens.
import { useState, type InputHTMLAttributes, type KeyboardEvent, type ReactNode } from "react";
import { AlertTriangle, Eye, EyeOff, Loader2 } from "lucide-react";

const inputClass =
  "w-full rounded-xl border border-slate-300 bg-white px-3.5 py-2 text-[15px] text-slate-900 placeholder:text-slate-400 " +
  "outline-none transition focus:border-brand focus:ring-2 focus:ring-brand/25 select-text " +
  "dark:border-slate-700 dark:bg-slate-900 dark:text-slate-100 dark:placeholder:text-slate-500";

interface FieldFrameProps {
  id: string;
  label: string;
  hint?: string;
  labelLink?: ReactNode;
  children: ReactNode;
  below?: ReactNode;
}

function FieldFrame({ id, label, hint, labelLink, children, below }: FieldFrameProps) {
  return (
    <div className="space-y-1.5">
      <div className="flex items-baseline justify-between gap-3">
        <label htmlFor={id} className="text-sm font-medium text-slate-700 dark:text-slate-200">
          {label}
        </label>
        {labelLink}
      </div>
      {children}
      {below}
      {hint ? (
        <p id={`${id}-hint`} className="text-xs text-slate-500 dark:text-slate-400">
          {hint}
        </p>
      ) : null}
    </div>
  );
}

type InputProps = Omit<InputHTMLAttributes<HTMLInputElement>, "id"> & {
  id: string;
  label: string;
  hint?: string;
  labelLink?: ReactNode;
};

export function TextField({ id, label, hint, labelLink, ...input }: InputProps) {
  return (
    <FieldFrame id={id} label={label} hint={hint} labelLink={labelLink}>
      <input id={id} name={id} aria-describedby={hint ? `${id}-hint` : undefined} className={inputClass} {...input} />
    </FieldFrame>
  );
}

/** The e-mail input every sign-in screen asks for first. */
export function EmailField({ id, value, onChange }: Pick<InputProps, "id" | "value" | "onChange">) {
  return (
    <TextField
      id={id}
      label="Correo"
      type="email"
      autoComplete="email"
      placeholder="tu@empresa.com"
      required
      value={value}
      onChange={onChange}
    />
  );
}

/** Password input with a show/hide button and a caps-lock line. */
export function PasswordField({ id, label, hint, labelLink, onBlur, ...input }: Omit<InputProps, "type">) {
  const [shown, setShown] = useState(false);
  const [capsLock, setCapsLock] = useState(false);
  const readCaps = (event: KeyboardEvent<HTMLInputElement>) => {
    setCapsLock(typeof event.getModifierState === "function" && event.getModifierState("CapsLock"));
  };
  const toggleLabel = shown ? "Ocultar contraseña" : "Mostrar contraseña";
  return (
    <FieldFrame
      id={id}
      label={label}
      hint={hint}
      labelLink={labelLink}
      below={
        capsLock ? (
          <p role="status" className="text-xs font-medium text-amber-600 dark:text-amber-400">
            El bloqueo de mayúsculas está activado.
          </p>
        ) : null
      }
    >
      <div className="relative">
        <input
          id={id}
          name={id}
          type={shown ? "text" : "password"}
          aria-describedby={hint ? `${id}-hint` : undefined}
          className={`${inputClass} pr-11`}
          onKeyDown={readCaps}
          onKeyUp={readCaps}
          onBlur={(event) => {
            setCapsLock(false);
            onBlur?.(event);
          }}
          {...input}
        />
        <button
          type="button"
          aria-label={toggleLabel}
          title={toggleLabel}
          onClick={() => setShown((value) => !value)}
          className="absolute inset-y-0 right-0 flex w-11 items-center justify-center rounded-r-xl text-slate-400 hover:text-slate-600 dark:hover:text-slate-200"
        >
          {shown ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
        </button>
      </div>
    </FieldFrame>
  );
}

export function FormError({ message }: { message: string | null }) {
  if (!message) return null;
  return (
    <div
      role="alert"
      className="flex items-start gap-2 rounded-xl border border-red-200 bg-red-50 px-3 py-2.5 text-sm text-red-700 dark:border-red-900/60 dark:bg-red-950/40 dark:text-red-300"
    >
      <AlertTriangle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
      <span>{message}</span>
    </div>
  );
}

export function Spinner({ className = "h-4 w-4" }: { className?: string }) {
  return <Loader2 className={`${className} animate-spin`} aria-hidden="true" />;
}

export function SubmitButton({ busy, label, busyLabel }: { busy: boolean; label: string; busyLabel: string }) {
  return (
    <button
      type="submit"
      disabled={busy}
      aria-busy={busy}
      className="flex w-full items-center justify-center gap-2 rounded-xl bg-brand-fill px-4 py-2 text-[15px] font-semibold text-white shadow-sm transition hover:bg-brand-strong active:bg-brand-strong disabled:cursor-not-allowed disabled:opacity-70"
    >
      {busy ? <Spinner /> : null}
      {busy ? busyLabel : label}
    </button>
  );
}

/** An inline action that looks like a link. */
export function LinkButton({ children, onClick, className = "" }: { children: ReactNode; onClick: () => void; className?: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      className={`font-medium text-brand-fill underline-offset-2 hover:underline dark:text-brand-light ${className}`}
    >
      {children}
    </button>
  );
}
