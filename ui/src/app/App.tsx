import { AuthProvider } from "../lib/session";
import { ThemeProvider } from "../components/theme";
import { AppFrame } from "./frame/AppFrame";

export function App() {
  return (
    <ThemeProvider defaultTheme="system">
      <AuthProvider>
        <AppFrame />
      </AuthProvider>
    </ThemeProvider>
  );
}
