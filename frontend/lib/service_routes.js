// The route lists the service completes a server's AllowedIPs with, written once for both
// sides: the page explains them to the user, and the service's build turns every list below
// into a constant of the same name (common/CMakeLists.txt). So each stays in one form: a line
// starting `export const NAME = [`, then nothing but quoted ranges up to its `];`.

// A list holding one of these, byte for byte, already says where all traffic goes: the service
// takes it as it stands.
export const COMPLETE_ROUTE_MARKERS = ['0.0.0.0/0', '1.0.0.0/8', '2000::/3'];

// Every public IPv4 block: all of 1.0.0.0–223.255.255.255 but 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16. Routed through the tunnel in place of the default route when the user lets
// local-network traffic bypass it; the order is the order the routes are added in.
export const ALLOW_LOCAL_NETWORK_ROUTES = [
  '1.0.0.0/8', '2.0.0.0/7', '4.0.0.0/6', '8.0.0.0/7', '11.0.0.0/8',
  '12.0.0.0/6', '16.0.0.0/4', '32.0.0.0/3', '64.0.0.0/2', '128.0.0.0/3',
  '160.0.0.0/5', '168.0.0.0/6', '172.0.0.0/12', '172.32.0.0/11', '172.64.0.0/10',
  '172.128.0.0/9', '173.0.0.0/8', '174.0.0.0/7', '176.0.0.0/4', '192.0.0.0/9',
  '192.128.0.0/11', '192.160.0.0/13', '192.169.0.0/16', '192.170.0.0/15', '192.172.0.0/14',
  '192.176.0.0/12', '192.192.0.0/10', '193.0.0.0/8', '194.0.0.0/7', '196.0.0.0/6',
  '200.0.0.0/5', '208.0.0.0/4',
];

// IPv6 through the tunnel beside them: the global unicast block, so private and link-local
// IPv6 bypass it as well.
export const ALLOW_LOCAL_NETWORK_IPV6_ROUTES = ['2000::/3'];
