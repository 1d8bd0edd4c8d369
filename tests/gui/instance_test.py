"""One qorb per user: a second launch hands over to the first, which comes forward."""
import qorb_gui


class SingleInstanceTest(qorb_gui.TestCase):
    def test_second_launch_brings_the_first_forward_and_exits(self):
        app = self.start()
        app.close_window()
        qorb_gui.wait_until(lambda: not app.window_mapped(), 30, "the window to hide")
        self.assertEqual(app.second_instance(), 0)
        qorb_gui.wait_until(app.window_mapped, 30, "the first window to come forward")
        # Still the one window of the one process.
        self.assertEqual(app.invoke("vpn_get_app_version"), "0.9.2")


if __name__ == "__main__":
    qorb_gui.main()
