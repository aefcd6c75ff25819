import { Fragment, type ReactNode } from "react";
import { format_clock } from "../format";
import { keepMarks } from "./marks";
import type { EventLine } from "../types";

/** A card section named by its level-2 heading, with an optional action beside the heading. */
export function Card({
  id,
  headId,
  title,
  action,
  className,
  children,
}: {
  id?: string;
  headId: string;
  title: ReactNode;
  action?: ReactNode;
  className?: string;
  children?: ReactNode;
}) {
  const head = <h2 id={headId}>{title}</h2>;
  return (
    <section className={className ? `card ${className}` : "card"} id={id} aria-labelledby={headId}>
      {action ? (
        <div className="card-head">
          {head}
          {action}
        </div>
      ) : (
        head
      )}
      {children}
    </section>
  );
}

/** One row of a key-value list; false or null rows are left out. */
export interface Fact {
  label: ReactNode;
  value: ReactNode;
  id?: string;
  className?: string;
  labelClassName?: string;
}

export function Facts({ rows, id }: { rows: ReadonlyArray<Fact | false | null>; id?: string }) {
  return (
    <dl className="kv" id={id}>
      {rows.map((row, i) =>
        row ? (
          <Fragment key={i}>
            <dt className={row.labelClassName}>{row.label}</dt>
            <dd id={row.id} className={row.className}>
              {typeof row.value === "string" ? keepMarks(row.value) : row.value}
            </dd>
          </Fragment>
        ) : null,
      )}
    </dl>
  );
}

/** Event lines, as given (newest first where the caller wants it), each with its time; the text is never markup. */
export function EventList({ id, lines, empty }: { id: string; lines: readonly EventLine[]; empty: string }) {
  return (
    <ol className="events" id={id}>
      {lines.length === 0 ? (
        <li className="muted empty">{empty}</li>
      ) : (
        lines.map((line, i) => (
          <li key={`${line.seq}-${line.at_ms}-${i}`}>
            <span className="muted tabular">{format_clock(line.at_ms)}</span>
            <span className="pre-line">{keepMarks(line.text)}</span>
          </li>
        ))
      )}
    </ol>
  );
}
