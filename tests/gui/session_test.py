"""The harness's own start: a launch that the machine kept from serving the driver is tried
again, and the wait for it ends on what qorb says, not on the driver's 90 s request limit.

- The driver picks a free port, lets it go and hands it to qorb for the web view's inspector
  server. On a busy machine another program can take the port in between; qorb then says so on
  standard error and runs without automation. Here a holder takes the first launch's port just
  before qorb starts.
- qorb cannot reach the display and ends; the driver does not notice. Here the first launch is
  given a display that does not exist."""
import os
import signal

import qorb_gui

# Takes the inspector port of the first launch only, before qorb starts, and keeps it for at
# most 60 s (its pid is kept in the run's folder).
HOLD_PORT_ONCE = r'''
if [ ! -e "$QORB_GUI_RUN/holder.pid" ]; then
  /usr/bin/python3 - "${WEBKIT_INSPECTOR_SERVER##*:}" "$QORB_GUI_RUN/holder.pid" <<'PY'
import os, socket, sys, time
holder = socket.socket()
holder.bind(("127.0.0.1", int(sys.argv[1])))
holder.listen()
if os.fork() == 0:
    with open(sys.argv[2], "w") as f:
        f.write(str(os.getpid()))
    time.sleep(60)
    os._exit(0)
while not os.path.exists(sys.argv[2]):
    time.sleep(0.05)
PY
fi
'''


# The first launch only looks for a display that no one serves.
NO_DISPLAY_ONCE = r'''
if [ ! -e "$QORB_GUI_RUN/display-broken" ]; then
  touch "$QORB_GUI_RUN/display-broken"
  export DISPLAY=:65000
fi
'''


def first_launch(prelude):
    return qorb_gui._WRAPPER.replace("#!/bin/sh\n", "#!/bin/sh\n" + prelude, 1)


class PortTakenOnce(qorb_gui.QorbApp):
    WRAPPER = first_launch(HOLD_PORT_ONCE)


class NoDisplayOnce(qorb_gui.QorbApp):
    WRAPPER = first_launch(NO_DISPLAY_ONCE)


class SessionTest(qorb_gui.TestCase):
    def test_a_launch_whose_inspector_port_is_taken_is_tried_again(self):
        app = self.start(app_class=PortTakenOnce)
        holder = os.path.join(app.run_dir, "holder.pid")
        self.assertTrue(os.path.exists(holder), "the first launch's port was not taken")
        with open(holder) as f:
            pid = int(f.read())
        self.addCleanup(lambda: os.path.exists(f"/proc/{pid}") and os.kill(pid, signal.SIGKILL))
        with open(os.path.join(app.run_dir, "qorb.stderr")) as f:
            self.assertIn(qorb_gui.INSPECTOR_FAILED, f.read())
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")

    def test_a_launch_that_cannot_reach_the_display_is_tried_again(self):
        app = self.start(app_class=NoDisplayOnce)
        self.assertTrue(os.path.exists(os.path.join(app.run_dir, "display-broken")))
        with open(os.path.join(app.run_dir, "qorb.stderr")) as f:
            self.assertIn(qorb_gui.NO_DISPLAY, f.read())
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")


if __name__ == "__main__":
    qorb_gui.main()
