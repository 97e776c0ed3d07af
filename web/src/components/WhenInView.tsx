import { useEffect, useRef, useState, type ReactNode } from "react";

// Its children once the box has come into the viewport, and from then on; `placeholder`
// before. For a page's heavy parts below the first screen: their code and reads wait until
// the reader scrolls to them, so that the first screen is all the page does at first.
export function WhenInView({ children, placeholder }: { children: ReactNode; placeholder: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [seen, setSeen] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || seen) return;
    const watch = new IntersectionObserver(
      (entries) => entries.some((s) => s.isIntersecting) && setSeen(true),
    );
    watch.observe(el);
    return () => watch.disconnect();
  }, [seen]);
  return <div ref={ref}>{seen ? children : placeholder}</div>;
}
