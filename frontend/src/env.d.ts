declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

declare module '*.png' {
  const url: string;
  export default url;
}

// The underline rule for the Markdown reader ships without type declarations.
declare module 'markdown-it-ins' {
  import type { PluginSimple } from 'markdown-it';
  const ins: PluginSimple;
  export default ins;
}
