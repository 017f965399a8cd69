export const token = "VELK_DEFAULT_PLUGIN_TOKEN";
