export function AppRoot() {
  return (
    <div className="aion-app flex min-h-screen items-center justify-center">
      <h1 className="text-xl font-semibold">Corvel Agent 助手</h1>
    </div>
  );
}
