// Settings: language, DNS filters, local network, start-up and crash reporting, the service,
// updates, speed-test providers, the service's log, and removal.
import { LANGUAGES } from '../lib/i18n.js';
import { LOCAL_NETWORK_RANGES } from '../lib/local_network.js';
import { logLevelClass, serviceSection, visibleLogLines } from '../lib/logic.js';
import { providerErrors } from '../lib/speedtest.js';
import { routeCoverage, vpnConfig } from '../lib/wgconf.js';
import { formDialog } from './dialog.js';
import { h, icon, setChecked, setText, toggle } from './dom.js';

export const DNS_FILTERS = ['ads', 'trackers', 'malware', 'adult', 'gambling', 'social'];
const LOG_LINES = 100;

// Which of the service's settings the chosen server leaves without effect, as the service
// completes its configuration: the DNS-filter address only stands in for an empty DNS list, and
// the local-network routes are added only to allowed IPs without a marker entry; the private
// ranges of a family whose every address the list already holds (0.0.0.0/1 and 128.0.0.0/1,
// say) go into the tunnel whichever routes are added. The network this computer is on stays
// outside in every case: its own route is narrower than any of these.
// -> { ownDns: the server's DNS servers or null,
//      local: null when the switch works for this server, else the text key of the note and its
//             values: the marker entry, or the list's ranges of the families it holds whole }
export function settingsWithoutEffect(server) {
  if (!server) return { ownDns: null, local: null };
  const config = vpnConfig(server);
  const { marker, ranges, whole } = routeCoverage(config.allowed_ips);
  const held = Object.keys(whole).filter((family) => whole[family]);
  let local = null;
  if (marker) local = { key: 'allowLocalFullRoute', route: marker };
  else if (held.length === 2) local = { key: 'allowLocalAllTraffic', value: config.allowed_ips.join(', ') };
  else if (held.length === 1) {
    const [family] = held;
    local = { key: 'allowLocalFamily', family, other: family === 'IPv4' ? 'IPv6' : 'IPv4', value: ranges[family].join(', ') };
  }
  return { ownDns: config.dns.length ? config.dns.join(', ') : null, local };
}

function settingRow(id, label, hint, control) {
  return h('div', { class: 'setting' },
    h('div', { class: 'grow' }, h('span', { class: 'setting-label', id: `${id}-label`, text: label }),
      hint ? h('span', { class: 'setting-hint', text: hint }) : null),
    control);
}

export function logLines(entries, lang) {
  const time = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  return entries.map((e) => h('div', { class: `log-line ${logLevelClass(e.level)}` },
    h('span', { class: 'log-time', text: time.format(new Date(e.timestamp)) }),
    h('span', { class: 'log-level', text: String(e.level).toUpperCase() }),
    h('span', { class: 'log-msg', text: e.message, title: e.target })));
}

export function settingsView(ctx) {
  const { t } = ctx;
  const s = ctx.state;
  const a = ctx.actions;

  const lang = h('select', { id: 'language', 'aria-labelledby': 'language-label',
    onchange: () => a.setLanguage(lang.value) },
  LANGUAGES.map(([code, name]) => h('option', { value: code, text: name, selected: code === ctx.lang })));

  const dns = DNS_FILTERS.map((f) => {
    const sw = toggle({ id: `dns-${f}`, label: `dns-${f}-label`, onchange: (on) => a.setDnsFilter(f, on) });
    return { f, sw, row: settingRow(`dns-${f}`, t(`dns.${f}`), t(`dns.${f}.hint`), sw) };
  });
  const dnsNote = h('p', { class: 'setting-note', id: 'dns-filters-note', hidden: true });
  const localNote = h('p', { class: 'setting-note', id: 'allow-local-note', hidden: true });
  const local = toggle({ id: 'allow-local', label: 'allow-local-label', onchange: (on) => a.setAllowLocal(on) });
  const autostart = toggle({ id: 'autostart', label: 'autostart-label', onchange: (on) => a.setAutostart(on) });
  const crash = toggle({ id: 'crash-reporting', label: 'crash-reporting-label', onchange: (on) => a.setCrashReporting(on) });

  const serviceState = h('span', { class: 'service-state', id: 'service-state' });
  let serviceAction = null;
  const serviceBtn = h('button', { class: 'btn small primary', type: 'button', id: 'service-update',
    onclick: () => a.updateService(serviceAction) });
  const serviceMsg = h('p', { class: 'small', id: 'service-message', role: 'status' });
  const versions = h('dl', { class: 'versions', id: 'versions' });

  const appUpdate = h('div', { class: 'app-update', id: 'app-update' });

  const providers = providerEditor(ctx);

  const log = h('div', { class: 'log', id: 'service-log', tabindex: '0', 'aria-label': t('serviceLog') });
  const logDebug = toggle({ id: 'log-debug', label: 'log-debug-label', onchange: (on) => a.setLogDebug(on) });
  const uninstall = h('button', { class: 'btn danger wide', type: 'button', id: 'uninstall',
    onclick: () => a.uninstall() });
  const uninstallMsg = h('p', { class: 'small error', role: 'alert' });

  const root = h('section', { class: 'panel settings', id: 'panel-settings', role: 'tabpanel', 'aria-labelledby': 'tab-settings' },
    h('div', { class: 'card' }, settingRow('language', t('language'), null, lang)),
    h('h2', { class: 'section-title', text: t('dnsFilters') }),
    h('div', { class: 'card' }, dnsNote, dns.map((d) => d.row)),
    h('h2', { class: 'section-title', text: t('network') }),
    h('div', { class: 'card' }, settingRow('allow-local', t('allowLocal'), t('allowLocalHint', LOCAL_NETWORK_RANGES), local), localNote),
    h('h2', { class: 'section-title', text: t('application') }),
    h('div', { class: 'card' },
      settingRow('autostart', t('autostart'), null, autostart),
      settingRow('crash-reporting', t('crashReporting'), t('crashReportingHint'), crash)),
    h('h2', { class: 'section-title', text: t('service') }),
    h('div', { class: 'card' },
      h('div', { class: 'setting' }, h('div', { class: 'grow' }, serviceState), serviceBtn),
      serviceMsg, versions, appUpdate),
    h('h2', { class: 'section-title', id: 'providers', text: t('providers') }),
    providers,
    h('div', { class: 'row between section-head' },
      h('h2', { class: 'section-title', text: t('serviceLog') }),
      h('div', { class: 'row' },
        h('span', { class: 'small muted', id: 'log-debug-label', text: t('logDebug') }), logDebug,
        h('button', { class: 'btn small ghost', type: 'button', onclick: () => a.refreshLogs(), 'aria-label': t('refresh') }, icon('refresh')),
        h('button', { class: 'btn small ghost', type: 'button', id: 'diagnostics', onclick: () => openDiagnostics(ctx), text: t('diagnostics') }))),
    log,
    h('div', { class: 'danger-zone' }, uninstall, uninstallMsg));

  let logSig = '';
  ctx.onUpdate(() => {
    const up = s.daemonUp;
    for (const d of dns) {
      setChecked(d.sw, s.dnsFilters?.[d.f]);
      d.sw.disabled = !up || s.dnsFilters == null;
    }
    setChecked(local, s.allowLocal);
    local.disabled = !up || s.allowLocal == null;
    // The switches stay settable: they take effect with the next server that uses them.
    const server = ctx.chosen();
    const idle = settingsWithoutEffect(server);
    setText(dnsNote, idle.ownDns ? t('dnsFiltersOwnDns', { name: server.name, dns: idle.ownDns }) : '');
    dnsNote.hidden = !idle.ownDns;
    setText(localNote, idle.local ? t(idle.local.key, { name: server.name, ...idle.local }) : '');
    localNote.hidden = !idle.local;
    setChecked(autostart, s.autostart);
    autostart.disabled = s.autostart == null;
    setChecked(crash, s.crashReporting);
    crash.disabled = !up || s.crashReporting == null;

    const sv = s.service;
    const section = serviceSection({ up, installed: sv.installed, running: sv.running, needsUpdate: sv.needsUpdate });
    serviceAction = section.action;
    setText(serviceState, t(section.state));
    serviceState.dataset.ok = String(up);
    serviceBtn.hidden = !section.action;
    serviceBtn.disabled = sv.busy;
    setText(serviceBtn, sv.busy ? t('working') : section.action ? t(`svc.action.${section.action}`) : '');
    let message = sv.message;
    if (message == null && section.action === 'update') message = t('serviceOutdated', { version: sv.needsUpdate });
    if (message == null && section.hint) message = t(section.hint);
    setText(serviceMsg, message ?? '');
    serviceMsg.classList.toggle('error', Boolean(sv.failed));

    const rows = [[t('appVersion'), s.appVersion], [t('serviceVersion'), s.daemonVersion],
      [t('frontendVersion'), s.bundle?.activeVersion ?? t('builtIn')]];
    versions.replaceChildren(...rows.flatMap(([k, v]) => [h('dt', { text: k }), h('dd', { text: v ?? '–' })]));

    const au = s.appUpdate;
    appUpdate.replaceChildren(...(au?.version ? [
      h('span', { class: 'grow', text: au.error ? t('appUpdateFailed', { error: au.error }) : t('appUpdateAvailable', { version: au.version }) }),
      h('button', { class: 'btn small primary', type: 'button', disabled: au.busy, onclick: () => a.installAppUpdate(),
        text: au.busy ? t('working') : t('installAndRestart') })] : []));
    appUpdate.hidden = !au?.version;

    setChecked(logDebug, s.logDebug);
    const lines = visibleLogLines(s.logs, { debug: s.logDebug, limit: LOG_LINES });
    const sig = JSON.stringify([s.logs.length, s.logs.at(-1)?.timestamp, s.logs.at(-1)?.message, s.logDebug, ctx.lang, up]);
    if (sig !== logSig) {
      logSig = sig;
      const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      log.replaceChildren(...(lines.length ? logLines(lines, ctx.lang) : [h('p', { class: 'muted small', text: up ? t('noLogs') : t('logsUnavailable') })]));
      if (atBottom) log.scrollTop = log.scrollHeight;
    }

    const armed = s.uninstallArmedUntil != null && Date.now() < s.uninstallArmedUntil;
    setText(uninstall, s.uninstalling ? t('working') : t(armed ? 'uninstallConfirm' : 'uninstall'));
    uninstall.classList.toggle('armed', armed);
    uninstall.disabled = Boolean(s.uninstalling);
    setText(uninstallMsg, s.uninstallError ?? '');
  });
  return root;
}

function providerEditor(ctx) {
  const { t } = ctx;
  const fields = ['name', 'ping_url', 'download_url', 'upload_url'];
  const inputs = ctx.state.providers.map((p, i) => Object.fromEntries(fields.map((f) => [f,
    h('input', { id: `provider-${i}-${f}`, value: p[f] ?? '', spellcheck: 'false', autocomplete: 'off',
      'aria-label': `${t('provider')} ${i + 1}: ${t(`pf.${f}`)}` })])));
  const msg = h('p', { class: 'small', role: 'status' });
  const read = () => inputs.map((row) => Object.fromEntries(fields.map((f) => [f, row[f].value.trim() || (f === 'upload_url' ? null : '')])));
  const save = h('button', { class: 'btn small primary', type: 'button', id: 'providers-save', text: t('save'), onclick: () => {
    const list = read();
    const errors = providerErrors(list);
    inputs.forEach((row, i) => fields.forEach((f) => row[f].toggleAttribute('aria-invalid',
      errors.some((e) => e.index === i && e.field === f))));
    if (errors.length) {
      setText(msg, t('providersInvalid'));
      msg.className = 'small error';
      return;
    }
    ctx.actions.saveProviders(list);
    setText(msg, t('saved'));
    msg.className = 'small ok';
  } });
  const reset = h('button', { class: 'btn small ghost', type: 'button', text: t('resetDefaults'), onclick: () => {
    ctx.actions.resetProviders();
  } });
  return h('details', { class: 'card providers' },
    h('summary', { text: t('providersSummary') }),
    inputs.map((row, i) => h('fieldset', {},
      h('legend', { text: `${t('provider')} ${i + 1}` }),
      fields.map((f) => h('label', { class: 'pf' }, h('span', { text: t(`pf.${f}`) }), row[f])))),
    msg,
    h('div', { class: 'row end' }, reset, save));
}

function openDiagnostics(ctx) {
  const { t } = ctx;
  formDialog(t('diagnostics'), (close) => {
    const log = h('div', { class: 'log tall', tabindex: '0', id: 'diagnostics-log' }, h('p', { class: 'muted small', text: t('loading') }));
    ctx.actions.fetchLogs(500).then((entries) => {
      log.replaceChildren(...(entries.length ? logLines(entries, ctx.lang) : [h('p', { class: 'muted small', text: t('noLogs') })]));
      log.scrollTop = log.scrollHeight;
    }, (err) => log.replaceChildren(h('p', { class: 'small error', text: String(err) })));
    return h('div', { class: 'form' },
      h('h2', { text: t('diagnostics') }),
      h('p', { class: 'muted small', text: t('diagnosticsHint') }),
      log,
      h('div', { class: 'row end' }, h('button', { class: 'btn primary', type: 'button', onclick: close, text: t('close') })));
  });
}
