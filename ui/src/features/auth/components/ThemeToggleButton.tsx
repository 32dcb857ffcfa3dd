import { useEffect, useState } from "react";
import { Moon, Sun } from "lucide-react";
import { useTheme } from "../../../components/theme";

/** Round floating light/dark switch of the sign-in screens, drawn after the first paint. */
export function ThemeToggleButton() {
  const { isDark, toggleTheme } = useTheme();
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    const frame = requestAnimationFrame(() => setPainted(true));
    return () => cancelAnimationFrame(frame);
  }, []);
  if (!painted) return null;
  const label = isDark ? "Cambiar a modo claro" : "Cambiar a modo oscuro";
  return (
    <button
      type="button"
      onClick={toggleTheme}
      aria-label={label}
      title={label}
      className={
        "fixed bottom-6 right-6 z-50 flex h-11 w-11 items-center justify-center rounded-full border shadow-lg backdrop-blur-md transition-transform duration-150 hover:scale-[1.08] " +
        (isDark
          ? "border-white/15 bg-[rgba(30,27,75,0.85)] text-[#e9d5ff]"
          : "border-black/10 bg-white/85 text-[#4c1d95]")
      }
    >
      {isDark ? <Sun className="h-5 w-5" /> : <Moon className="h-5 w-5" />}
    </button>
  );
}
