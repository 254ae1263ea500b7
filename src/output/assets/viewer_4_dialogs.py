class DialogsSimMixin:
    """Information dialogs, export and the simulator."""

    def _build_sim_tab(self, frame):
        pass
