import { Fragment, type ReactNode } from "react";

// A separator dot, a tick or a path arrow and the word before it, with the
// one space between them.
const WORD_AND_MARK = /(\S+ [·✓›])/;
// A slash, colon or underscore inside a word (a path, a mount option, a
// variable's name).
const PATH_JOINT = /(?<=[/:_])(?=\S)/;

function withPathBreaks(text: string, key: number): ReactNode {
  const pieces = text.split(PATH_JOINT);
  if (pieces.length === 1) return text;
  return (
    <Fragment key={key}>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {piece}
        </Fragment>
      ))}
    </Fragment>
  );
}

/**
 * The text with every separator dot, tick and path arrow joined to the word
 * before it, so that none of them starts a line ("Verified ✓" never leaves
 * the tick alone, "0 ms · 02:54:02" breaks after the dot). Lines still break
 * after a mark and between other words; with `paths`, also after a slash, a
 * colon or an underscore inside a word, so that a long path or variable name
 * fits a narrow column. The text
 * itself is unchanged.
 */
export function keepMarks(text: string, { paths = false }: { paths?: boolean } = {}): ReactNode {
  const parts = text.split(WORD_AND_MARK);
  if (parts.length === 1 && !paths) return text;
  return parts.map((part, i) =>
    i % 2 === 1 ? (
      <span key={i} className="keep-whole">
        {part}
      </span>
    ) : paths ? (
      withPathBreaks(part, i)
    ) : (
      part
    ),
  );
}
