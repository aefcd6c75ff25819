// Design tokens and the theme start-up script, kept together so that the
// style sheet's token block, "/theme-init.js" and the theme module agree on
// the storage key, the attribute and the values. The build turns this module
// into the token block of the style sheet and into the theme start-up file.

export const THEME_STORAGE_KEY = "tolvek-theme";
export const THEME_ATTRIBUTE = "data-theme";

/** Tokens whose value depends on the theme: [dark (default), light, light on the "app" surface]. */
export const THEMED_TOKENS: ReadonlyArray<readonly [string, string, string, string?]> = [
  ["--t-color-bg-0", "#07080A", "#FFFFFF", "#F4F6F9"],
  ["--t-color-bg-1", "#101216", "#F4F6F9", "#FFFFFF"],
  ["--t-color-bg-2", "#1A1D23", "#E9EDF2", "#EEF1F5"],
  ["--t-color-bg-3", "#23272F", "#DFE4EB", "#E4E8EE"],
  ["--t-color-line-1", "#272B33", "#DCE1E8"],
  ["--t-color-line-2", "#363B45", "#C5CCD6"],
  ["--t-color-line-ctl", "#656C79", "#7C8593"],
  ["--t-color-text-1", "#FFFFFF", "#0A0C10"],
  ["--t-color-text-2", "#A4ABB8", "#4B5563"],
  ["--t-color-text-3", "#8891A0", "#636B79"],
  ["--t-color-text-disabled", "#727987", "#8B929E"],
  ["--t-color-brand-400", "#0090DF", "#006CB5"],
  ["--t-color-brand-500", "#0090DF", "#0090DF"],
  ["--t-color-brand-on", "#000000", "#000000"],
  ["--t-color-chart-1", "#E8EBF0", "#1A1D23"],
  ["--t-color-chart-2", "#8891A0", "#636B79"],
  ["--t-color-semantic-up", "#4ADE80", "#0B6B3A"],
  ["--t-color-semantic-down", "#F0524D", "#C8281E"],
  ["--t-color-semantic-down-text", "#F0524D", "#C8281E"],
  ["--t-color-semantic-warn", "#F5A524", "#8A4B00"],
  ["--t-color-semantic-danger", "#DC2626", "#C8281E"],
  ["--t-color-semantic-reward", "#A78BFA", "#5B3FC4"],
  ["--t-shadow-overlay", "0 24px 64px rgba(0,0,0,.6)", "0 24px 64px rgba(10,12,16,.18)"],
  ["--t-shadow-toast", "0 12px 32px rgba(0,0,0,.45)", "0 12px 32px rgba(10,12,16,.16)"],
  ["--t-shadow-menu", "0 8px 24px rgba(0,0,0,.4)", "0 8px 24px rgba(10,12,16,.16)"],
  ["--t-shadow-mockup", "0 32px 80px rgba(0,0,0,.55)", "0 32px 80px rgba(10,12,16,.16)"],
  ["--t-size-focus-ring", "2px solid #0090DF", "2px solid #006CB5"],
  // The scrim behind modal sheets: bg-0 at 80 % when dark, text-1 at 40 % when light.
  ["--t-color-scrim", "rgba(7,8,10,.8)", "rgba(10,12,16,.4)"],
];

const FONT_STACK = '"Archivo Variable", Inter, system-ui, -apple-system, "Segoe UI", sans-serif';

type TypeStyle = { size: string; lh: string; weight: string; ls?: string; family: "display" | "body" };
const TYPE_STYLES: Record<string, TypeStyle> = {
  h1: { size: "32px", lh: "40px", weight: "600", ls: "-.2px", family: "display" },
  hero: { size: "56px", lh: "64px", weight: "600", family: "display" },
  h2: { size: "22px", lh: "30px", weight: "600", ls: "-.1px", family: "display" },
  h3: { size: "16px", lh: "24px", weight: "600", family: "body" },
  body: { size: "14px", lh: "20px", weight: "400", family: "body" },
  kpi: { size: "22px", lh: "30px", weight: "600", family: "body" },
  small: { size: "12px", lh: "16px", weight: "400", family: "body" },
  button: { size: "14px", lh: "20px", weight: "600", family: "body" },
};

/** Tokens that do not change with the theme. */
export const FIXED_TOKENS: ReadonlyArray<readonly [string, string]> = [
  ["--t-color-light-bg0", "#FFFFFF"],
  ["--t-color-light-bg1", "#F4F6F9"],
  ["--t-color-light-bg2", "#E9EDF2"],
  ["--t-color-light-line", "#DCE1E8"],
  ["--t-color-light-text1", "#0A0C10"],
  ["--t-color-light-text2", "#4B5563"],
  ["--t-color-light-text3", "#636B79"],
  ["--t-color-light-link", "#006CB5"],
  ["--t-color-light-up", "#0B6B3A"],
  ["--t-color-light-down", "#C8281E"],
  ["--t-color-light-warn", "#8A4B00"],
  ["--t-font-family-display", FONT_STACK],
  ["--t-font-family-body", FONT_STACK],
  ["--t-font-family-mono", '"JetBrains Mono", monospace'],
  ...Object.entries(TYPE_STYLES).flatMap(([name, s]) => {
    const rows: [string, string][] = [
      [`--t-font-style-${name}-size`, s.size],
      [`--t-font-style-${name}-line-height`, s.lh],
      [`--t-font-style-${name}-weight`, s.weight],
      [`--t-font-style-${name}-family`, `var(--t-font-family-${s.family})`],
    ];
    if (s.ls) rows.push([`--t-font-style-${name}-letter-spacing`, s.ls]);
    return rows;
  }),
  ...([[1, 4], [2, 8], [3, 12], [4, 16], [5, 20], [6, 24], [8, 32], [10, 40], [12, 48]] as const).map(
    ([n, px]) => [`--t-space-${n}`, `${px}px`] as [string, string],
  ),
  ["--t-space-layout-page-max-width", "1360px"],
  ["--t-space-layout-page-padding", "32px 40px 48px"],
  ["--t-space-layout-app-main-padding", "28px 32px 48px"],
  ["--t-space-layout-card-padding", "24px"],
  ["--t-space-layout-sidebar-width", "240px"],
  ["--t-space-layout-stack-gap", "24px"],
  ["--t-space-layout-grid-gutter", "24px"],
  ["--t-space-layout-kpi-gap", "16px"],
  ["--t-space-layout-section-above", "32px"],
  ["--t-space-layout-section-title-to-content", "12px"],
  ["--t-space-layout-tabs-to-panel", "16px"],
  ["--t-space-layout-crumb-to-title", "8px"],
  ["--t-space-layout-sheet-gap", "12px"],
  ["--t-space-layout-signal-rail-width", "360px"],
  ["--t-space-layout-rail-gap", "16px"],
  ["--t-radius-xs", "4px"],
  ["--t-radius-sm", "8px"],
  ["--t-radius-md", "12px"],
  ["--t-radius-card", "16px"],
  ["--t-radius-sheet", "20px"],
  ["--t-radius-hero", "24px"],
  ["--t-radius-pill", "999px"],
  ["--t-motion-ease", "cubic-bezier(.2,0,0,1)"],
  ["--t-motion-fast", ".15s"],
  ["--t-motion-base", ".2s"],
  ["--t-breakpoint-phone", "520px"],
  ["--t-breakpoint-tablet", "900px"],
  ["--t-breakpoint-desktop", "1440px"],
  ["--t-size-touch-target", "44px"],
  ["--t-size-button", "40px"],
  ["--t-size-focus-ring-offset", "2px"],
  ["--t-node-display-stretch", "112%"],
  ["--t-node-num-stretch", "118%"],
  ["--t-node-radius-ctl", "3px"],
  ["--t-node-radius-card", "4px"],
];

function block(selector: string, rows: ReadonlyArray<readonly [string, string]>, extra = ""): string {
  return `${selector}{${rows.map(([k, v]) => `${k}:${v};`).join("")}${extra}}`;
}

const dark = THEMED_TOKENS.map(([k, d]) => [k, d] as const);
const light = THEMED_TOKENS.map(([k, , l]) => [k, l] as const);
const surface = THEMED_TOKENS.filter((t) => t[3] !== undefined).map(([k, , , s]) => [k, s as string] as const);

/**
 * The token block of the style sheet. Dark is the default; light applies when
 * data-theme is "light", or when the system prefers light and data-theme is
 * not "dark". On the light side, data-surface="app" swaps the four backgrounds.
 */
export function tokensCss(): string {
  return [
    block(":root", [...FIXED_TOKENS, ...dark], "color-scheme:dark;"),
    block(':root[data-theme="light"]', light, "color-scheme:light;"),
    block(':root[data-theme="light"][data-surface="app"]', surface),
    "@media (prefers-color-scheme: light){" +
      block(':root:not([data-theme="dark"])', light, "color-scheme:light;") +
      block(':root[data-surface="app"]:not([data-theme="dark"])', surface) +
      "}",
    "@media (prefers-reduced-motion: reduce){*,*::before,*::after{transition:none!important;animation:none!important}}",
  ].join("\n");
}

const bg0 = THEMED_TOKENS.find(([k]) => k === "--t-color-bg-0")!;

/**
 * Runs before the first paint, from its own file (the page allows no inline
 * script). Any error (blocked storage included) leaves the system's scheme.
 *
 * It also keeps a theme-color meta element at the page's background for the
 * theme the page draws in (the same choice the token block makes): the
 * desktop shell paints its window in that colour until the page's first
 * frame, so the window never shows a colour the page will not.
 */
export const THEME_INIT_SCRIPT = `(function () {
  var root = document.documentElement;
  try {
    var v = window.localStorage.getItem(${JSON.stringify(THEME_STORAGE_KEY)});
    if (v === "light" || v === "dark") {
      root.setAttribute(${JSON.stringify(THEME_ATTRIBUTE)}, v);
    }
  } catch (e) {
    /* storage blocked: follow the system */
  }
  try {
    var light = window.matchMedia("(prefers-color-scheme: light)");
    var meta = document.createElement("meta");
    meta.name = "theme-color";
    var update = function () {
      var chosen = root.getAttribute(${JSON.stringify(THEME_ATTRIBUTE)});
      var dark = chosen === "dark" || (chosen !== "light" && !light.matches);
      meta.content = dark ? ${JSON.stringify(bg0[1])} : root.getAttribute("data-surface") === "app" ? ${JSON.stringify(bg0[3])} : ${JSON.stringify(bg0[2])};
    };
    update();
    document.head.appendChild(meta);
    light.addEventListener("change", update);
    new MutationObserver(update).observe(root, { attributes: true, attributeFilter: [${JSON.stringify(THEME_ATTRIBUTE)}, "data-surface"] });
  } catch (e) {
    /* no theme colour: the shell keeps its own guess */
  }
})();
`;
