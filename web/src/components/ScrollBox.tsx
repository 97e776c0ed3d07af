import { useEffect, useRef, useState, type ReactNode } from "react";

// A bordered box around a table that scrolls it sideways when it is wider than the box, and
// says so: a shadow stands at each edge beyond which there is more of the table.
export function ScrollBox({ children }: { children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ left: false, right: false });
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const update = () => {
      const left = el.scrollLeft > 0;
      const right = el.scrollLeft + el.clientWidth < el.scrollWidth - 1;
      setMore((old) => (old.left === left && old.right === right ? old : { left, right }));
    };
    // Both the box and the table: rows that come or go change the table's width alone.
    const watch = new ResizeObserver(update);
    watch.observe(el);
    if (el.firstElementChild) watch.observe(el.firstElementChild);
    el.addEventListener("scroll", update, { passive: true });
    return () => {
      watch.disconnect();
      el.removeEventListener("scroll", update);
    };
  }, []);
  const shadow = "pointer-events-none absolute inset-y-0 w-4 from-slate-900/20 to-transparent";
  return (
    <div
      data-scrollbox=""
      className="relative overflow-hidden rounded-lg border border-slate-200 bg-white"
      data-more={
        more.left || more.right
          ? [more.left && "left", more.right && "right"].filter(Boolean).join(" ")
          : undefined
      }
    >
      <div ref={ref} className="overflow-x-auto">
        {children}
      </div>
      {more.left && (
        <div aria-hidden="true" data-edge="left" className={`${shadow} left-0 bg-gradient-to-r`} />
      )}
      {more.right && (
        <div aria-hidden="true" data-edge="right" className={`${shadow} right-0 bg-gradient-to-l`} />
      )}
    </div>
  );
}
