import { Fragment, type ReactNode } from "react";

const SEPARATOR = "/?.&=#";
const SPLIT = new RegExp(`(?<=[${SEPARATOR}])(?=[^${SEPARATOR}])`);

// A URL that a line may end only after its separators ("/", "?", "." and the query's "&",
// "=" and "#"), never inside a word: each piece up to a separator is kept whole, and a break
// opportunity follows it.
export function UrlText({ text }: { text: string }) {
  const pieces = text.split(SPLIT);
  return (
    <>
      {pieces.map((p, i) => (
        <Fragment key={i}>
          <span className="whitespace-nowrap">{p}</span>
          {i < pieces.length - 1 && <wbr />}
        </Fragment>
      ))}
    </>
  );
}

// A text with each web address in it shown as a UrlText.
export function withUrls(text: string): ReactNode {
  const words = text.split(/(\s+)/);
  if (!words.some((w) => /^https?:\/\//i.test(w))) return text;
  return words.map((w, i) => (/^https?:\/\//i.test(w) ? <UrlText key={i} text={w} /> : w));
}
