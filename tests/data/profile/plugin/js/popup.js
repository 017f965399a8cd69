const label = `client: VELK_DEFAULT_PLUGIN_NAME`;
