import { AuthProvider } from "./services/session";
import { ThemeProvider } from "./theme";
import { AppFrame } from "./screens/frame/AppFrame";

export function App() {
  return (
    <ThemeProvider defaultTheme="system">
      <AuthProvider>
        <AppFrame />
      </AuthProvider>
    </ThemeProvider>
  );
}
