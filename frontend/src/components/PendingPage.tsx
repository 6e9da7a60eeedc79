/**
 * The frame of a page whose content has not been built yet: it shows the
 * page's title and nothing else. Each route using it gets its real page later.
 */
export function PendingPage({ title }: { title: string }) {
  return (
    <section className="space-y-2">
      <h1 className="text-xl font-semibold">{title}</h1>
    </section>
  );
}
