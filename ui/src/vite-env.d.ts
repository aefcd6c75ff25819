/// <reference types="vite/client" />
declare module "virtual:tolvek-tokens.css";
