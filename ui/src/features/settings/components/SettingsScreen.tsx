import { useEffect, useState, type ReactNode } from "react";
import { Check, Info, LogOut, Mic, Monitor, Moon, ShieldCheck, Sun, User, type LucideIcon } from "lucide-react";
import { planIdOf, planNames } from "../../../lib/api/plans";
import { appVersion, openPrivacySettings, openUrl, systemAudioBackend } from "../../../lib/bridge";
import { apiHost, appConfig } from "../../../lib/config";
import { getTrimSilence, setTrimSilence } from "../../../lib/preferences";
import { useAuth } from "../../../lib/session";
import { describeSystemAudio } from "../systemAudio";
import { useTheme, type ThemeChoice } from "../../../components/theme";
import { avatarLetter } from "../../../lib/format";

function Card({ icon: Icon, title, aside, children }: { icon: LucideIcon; title: string; aside?: ReactNode; children: ReactNode }) {
  return (
    <section className="rounded-2xl border border-slate-200 bg-white p-5 shadow-sm dark:border-slate-800 dark:bg-slate-900/60">
      <div className="mb-4 flex items-center justify-between gap-3">
        <h2 className="flex items-center gap-2 text-[15px] font-semibold text-slate-900 dark:text-slate-100">
          <Icon className="h-[18px] w-[18px] text-brand dark:text-brand-light" aria-hidden="true" />
          {title}
        </h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

const themeOptions: Array<{ value: ThemeChoice; label: string; icon: LucideIcon }> = [
  { value: "light", label: "Claro", icon: Sun },
  { value: "dark", label: "Oscuro", icon: Moon },
  { value: "system", label: "Sistema", icon: Monitor },
];

function AppearanceCard() {
  const { theme, resolvedTheme, setTheme } = useTheme();
  const summary =
    theme === "system"
      ? `Siguiendo sistema (${resolvedTheme === "dark" ? "Oscuro" : "Claro"})`
      : theme === "dark"
        ? "Tema Oscuro"
        : "Tema Claro";
  return (
    <Card icon={Sun} title="Apariencia e Interfaz" aside={<span className="text-xs font-medium text-slate-500 dark:text-slate-400">{summary}</span>}>
      <div role="radiogroup" aria-label="Selector de tema" className="grid grid-cols-3 gap-3">
        {themeOptions.map(({ value, label, icon: Icon }) => {
          const chosen = theme === value;
          return (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={chosen}
              onClick={() => setTheme(value)}
              className={
                "relative flex flex-col items-center gap-2 rounded-xl border px-3 py-4 text-sm font-medium transition " +
                (chosen
                  ? "border-brand bg-brand-tint text-brand-strong dark:border-brand-light dark:bg-brand/15 dark:text-brand-light"
                  : "border-slate-200 text-slate-600 hover:border-slate-300 dark:border-slate-700 dark:text-slate-300 dark:hover:border-slate-600")
              }
            >
              <Icon className="h-5 w-5" aria-hidden="true" />
              {label}
              {chosen ? (
                <Check className="absolute right-2 top-2 h-3.5 w-3.5" aria-hidden="true" data-testid="theme-check" />
              ) : null}
            </button>
          );
        })}
      </div>
    </Card>
  );
}

const TRIM_HINT =
  "Un silencio de más de 20 segundos se queda en 2. Recorta la espera antes de empezar y las pausas, así que caben reuniones más largas y no se cobran horas de silencio. Las pausas cortas no se tocan.";

function AudioCard({ backend }: { backend: string | null }) {
  const [trim, setTrim] = useState(() => getTrimSilence());
  const description = describeSystemAudio(backend);
  return (
    <Card
      icon={Mic}
      title="Captura de Audio y Permisos"
      aside={
        <span className="flex items-center gap-1.5 text-xs font-semibold text-emerald-600 dark:text-emerald-400">
          <ShieldCheck className="h-4 w-4" aria-hidden="true" />
          {description.label}
        </span>
      }
    >
      <p className="mb-4 text-sm leading-relaxed text-slate-600 dark:text-slate-400">{description.detail}</p>
      <label className="flex cursor-pointer items-start gap-3 rounded-xl border border-slate-200 p-3.5 dark:border-slate-700">
        <input
          type="checkbox"
          className="mt-0.5 h-4 w-4 accent-brand-fill"
          checked={trim}
          aria-describedby="trim-silence-hint"
          onChange={(event) => {
            setTrim(event.target.checked);
            setTrimSilence(event.target.checked);
          }}
        />
        <span>
          <span className="block text-sm font-medium text-slate-800 dark:text-slate-100">Recortar los silencios largos</span>
          <span id="trim-silence-hint" className="mt-1 block text-xs leading-relaxed text-slate-500 dark:text-slate-400">
            {TRIM_HINT}
          </span>
        </span>
      </label>
      {backend === "coreaudio" ? (
        <button
          type="button"
          onClick={() => void openPrivacySettings().catch(() => undefined)}
          className="mt-4 rounded-xl border border-slate-300 px-4 py-2 text-sm font-medium text-slate-700 hover:bg-slate-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800"
        >
          Ver permisos en Ajustes de macOS
        </button>
      ) : null}
    </Card>
  );
}

export function SettingsScreen() {
  const { session, plan, signOut } = useAuth();
  const [version, setVersion] = useState<string | null>(null);
  const [backend, setBackend] = useState<string | null>(null);
  useEffect(() => {
    let open = true;
    void appVersion().then((value) => {
      if (open) setVersion(value);
    });
    systemAudioBackend().then(
      (value) => {
        if (open) setBackend(value);
      },
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);

  const email = session?.user?.email ?? null;
  const planInfo = planNames[planIdOf(plan)];

  return (
    <div className="mx-auto max-w-3xl space-y-5 p-6">
      <Card
        icon={User}
        title="Cuenta y Suscripción"
        aside={
          <span className="rounded-md bg-brand-tint px-2 py-0.5 text-[11px] font-bold tracking-wide text-brand-strong dark:bg-brand/20 dark:text-brand-light">
            {planInfo.tag}
          </span>
        }
      >
        <div className="flex items-center gap-4">
          <div className="flex h-12 w-12 shrink-0 items-center justify-center rounded-2xl bg-brand-fill text-lg font-bold text-white">
            {avatarLetter(email)}
          </div>
          <div className="min-w-0 flex-1">
            <p className="select-text truncate text-sm font-semibold text-slate-900 dark:text-slate-100">{email ?? ""}</p>
            <p className="text-xs text-slate-500 dark:text-slate-400">{`${planInfo.name}, sesión activa`}</p>
          </div>
          <button
            type="button"
            onClick={() => void signOut()}
            className="flex items-center gap-2 rounded-xl border border-slate-300 px-3.5 py-2 text-sm font-medium text-slate-700 hover:bg-slate-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800"
          >
            <LogOut className="h-4 w-4" aria-hidden="true" />
            Cerrar sesión
          </button>
        </div>
      </Card>
      <AppearanceCard />
      <AudioCard backend={backend} />
      <Card icon={Info} title="Ecosistema Quorella">
        <p className="mb-4 text-sm leading-relaxed text-slate-600 dark:text-slate-400">
          Tus actas generadas desde la aplicación de escritorio se sincronizan automáticamente con la versión web, donde puedes editar,
          exportar a PDF/Word y compartir con tu equipo.
        </p>
        <button
          type="button"
          onClick={() => void openUrl(`${appConfig.apiBaseUrl}/dashboard`).catch(() => undefined)}
          className="rounded-xl bg-brand-fill px-4 py-2 text-sm font-semibold text-white hover:bg-brand-strong"
        >
          {`Ir a mi panel web (${apiHost()})`}
        </button>
      </Card>
      {version ? (
        <p className="pb-2 text-center text-xs text-slate-400 dark:text-slate-500">{`Quorella Desktop, versión ${version}. Asistente Ejecutivo de Reuniones`}</p>
      ) : null}
    </div>
  );
}
