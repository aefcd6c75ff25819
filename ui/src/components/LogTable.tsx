import type { ReactNode } from "react";
import { ScrollTable } from "./basics";
import type { TaskRow } from "../types";

export interface LogColumn {
  head: string;
  /** Cell class; "pick" makes the cell select the row, "code" makes a non-empty cell a code link. */
  cls: string;
  cell: (row: TaskRow) => string;
}

/** A problem row: failed, skipped or not accepted, or carrying a code. */
export function is_problem_row(row: Pick<TaskRow, "outcome" | "code">): boolean {
  return row.outcome === "failed" || row.outcome === "skipped" || row.outcome === "dropped" || (row.code ?? "") !== "";
}

export function LogTable({
  columns,
  rows,
  empty,
  bodyId,
  labelledBy,
  onCode,
  onSelect,
}: {
  columns: readonly LogColumn[];
  rows: readonly TaskRow[];
  empty: string;
  bodyId?: string;
  labelledBy?: string;
  onCode?: (code: string) => void;
  onSelect?: (row: TaskRow) => void;
}) {
  const cell = (col: LogColumn, row: TaskRow): ReactNode => {
    const value = col.cell(row);
    const classes = col.cls.split(" ");
    if (classes.includes("pick") && onSelect)
      return (
        <button type="button" className="btn link" onClick={() => onSelect(row)}>
          {value}
        </button>
      );
    if (classes.includes("code") && value !== "" && onCode)
      return (
        <button type="button" className="btn link mono" onClick={() => onCode(value)}>
          {value}
        </button>
      );
    return value;
  };
  return (
    <ScrollTable labelledBy={labelledBy}>
      <table className="log" aria-labelledby={labelledBy}>
        <thead>
          <tr>
            {columns.map((col) => (
              <th key={col.head} scope="col">
                {col.head}
              </th>
            ))}
          </tr>
        </thead>
        <tbody id={bodyId}>
          {rows.length === 0 ? (
            <tr>
              <td className="muted empty" colSpan={columns.length}>
                {empty}
              </td>
            </tr>
          ) : (
            rows.map((row) => (
              <tr key={row.seq} className={is_problem_row(row) ? "problem" : undefined}>
                {columns.map((col) => (
                  <td key={col.head} className={col.cls || undefined}>
                    {cell(col, row)}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </ScrollTable>
  );
}
