// The page's only door to the native side. Every command and event the page uses is named here,
// so the rest of the page is plain logic that runs anywhere (and under `node --test`).
//
// The bridge is window.__QORB__: invoke(name, args) -> Promise, listen(event, cb) -> unlisten.
// Plug-in commands are addressed as "plugin:<service>|<command>".

const bridge = () => {
  const b = globalThis.__QORB__;
  if (!b) throw new Error('native bridge not available');
  return b;
};

export const invoke = (name, args = {}) => {
  try {
    return bridge().invoke(name, args);
  } catch (err) {
    return Promise.reject(String(err.message || err));
  }
};

export const listen = (event, cb) => {
  try {
    return bridge().listen(event, (e) => cb(e.payload));
  } catch (_) {
    return () => {};
  }
};

const plugin = (service, command, args) => invoke(`plugin:${service}|${command}`, args);

// The service, through the application's VPN client.
export const vpn = {
  connect: () => invoke('vpn_connect'),
  disconnect: () => invoke('vpn_disconnect'),
  status: () => invoke('vpn_get_status'),
  setConfig: (config) => invoke('vpn_set_config', { config }),
  generateKeypair: () => invoke('vpn_generate_keypair'),
  publicKey: () => invoke('vpn_get_public_key'),
  dnsFilters: () => invoke('vpn_get_dns_filters'),
  setDnsFilters: (filters) => invoke('vpn_set_dns_filters', { filters }),
  allowLocalNetwork: () => invoke('vpn_get_allow_local_network'),
  setAllowLocalNetwork: (allow) => invoke('vpn_set_allow_local_network', { allow }),
  state: () => invoke('vpn_get_state'),
  isDaemonConnected: () => invoke('vpn_is_daemon_connected'),
  logs: (count) => invoke('vpn_get_daemon_logs', { count }),
  daemonVersion: () => invoke('vpn_get_daemon_version'),
};

export const service = {
  isInstalled: () => invoke('vpn_is_service_installed'),
  isRunning: () => invoke('vpn_is_service_running'),
  needsUpdate: () => invoke('vpn_check_daemon_needs_update'),
  update: () => invoke('vpn_update_daemon'),
  uninstallApp: () => invoke('vpn_uninstall_app'),
};

export const app = {
  version: () => invoke('vpn_get_app_version'),
  crashReporting: () => invoke('vpn_get_crash_reporting'),
  setCrashReporting: (enabled) => invoke('vpn_set_crash_reporting', { enabled }),
};

export const tray = {
  registerTexts: (lang, texts) => invoke('register_tray_translations', { lang, ...texts }),
  setLanguage: (lang) => invoke('set_tray_language', { lang }),
  setConnectionState: (args) => invoke('set_tray_connection_state', args),
};

export const ota = {
  status: () => invoke('ota_get_status'),
  check: (jsVersion) => invoke('ota_check_update', { jsVersion }),
  download: () => invoke('ota_download_update'),
  activate: () => invoke('ota_activate_pending'),
  hotReload: () => invoke('ota_hot_reload'),
};

export const speedtest = {
  start: (config) => invoke('speedtest_start', { config: JSON.stringify(config) }),
  cancel: () => invoke('speedtest_cancel'),
  tcpPing: (host, port, timeoutMs) => invoke('tcp_ping', { host, port, timeoutMs }),
};

export const win = {
  startDragging: () => plugin('window', 'start_dragging', { label: 'main' }),
  hide: () => plugin('window', 'hide', { label: 'main' }),
  setVisible: (visible) => invoke('set_window_visible_cmd', { visible }),
  setMode: (mode) => invoke('set_window_mode', { mode }),
};

export const system = {
  restart: () => plugin('process', 'restart', {}),
  autostartEnabled: () => plugin('autostart', 'is_enabled', {}),
  enableAutostart: () => plugin('autostart', 'enable', {}),
  disableAutostart: () => plugin('autostart', 'disable', {}),
  updaterCheck: () => plugin('updater', 'check', {}),
  updaterInstall: (rid) => plugin('updater', 'download_and_install', { rid }),
  osLocale: () => plugin('os', 'locale', {}),
  // The installer leaves the language the user chose in the temporary directory.
  readInstallerLanguage: () => plugin('fs', 'read_text_file', { path: INSTALLER_LANG_FILE, options: { baseDir: TEMP_DIR } }),
  removeInstallerLanguage: () => plugin('fs', 'remove', { path: INSTALLER_LANG_FILE, options: { baseDir: TEMP_DIR } }),
};

const INSTALLER_LANG_FILE = 'qorb_installer_lang.txt';
const TEMP_DIR = 12; // the path service's number for the temporary directory

export const events = {
  daemonConnection: 'vpn-daemon-connection',
  statusSync: 'vpn-status-sync',
  trayToggle: 'tray-toggle-vpn',
  trayNavigate: 'tray-navigate',
  windowHidden: 'window-hidden',
  speedtestProgress: 'speedtest-progress',
};
