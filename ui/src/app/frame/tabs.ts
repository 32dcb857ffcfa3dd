import { FileText, Mic, Settings, type LucideIcon } from "lucide-react";

export type Tab = "record" | "actas" | "settings";

export const tabTitles: Record<Tab, { entry: string; title: string; subtitle: string; icon: LucideIcon }> = {
  record: { entry: "Grabar reunión", title: "Grabación en vivo", subtitle: "Captura audio de reuniones y genera actas con IA", icon: Mic },
  actas: { entry: "Mis actas", title: "Historial de actas", subtitle: "Todas tus reuniones estructuradas y archivadas", icon: FileText },
  settings: { entry: "Ajustes", title: "Ajustes", subtitle: "Preferencias de audio, tema y cuenta", icon: Settings },
};

export const TAB_ORDER: Tab[] = ["record", "actas", "settings"];
