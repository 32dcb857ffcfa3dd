export { AuthScreens, type AuthScreen } from "./components/AuthScreens";
