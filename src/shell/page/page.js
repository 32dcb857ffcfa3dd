// The built-in page shown when the build has no user interface: it names the version.
const answer = await fetch("/__shell/app_info", {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: "{}",
});
if (answer.ok) {
  const info = await answer.json();
  document.getElementById("estado").textContent += ` Versión ${info.version}.`;
}
