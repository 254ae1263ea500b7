class AnalysisViewsMixin:
    """Statistics, function list, call graph and block graphs."""

    def _build_stats_tab(self, frame):
        pass

    def _build_cfg_tab(self, frame):
        pass

    def _build_func_tab(self, frame):
        pass

    def _fill_stats(self):
        pass

    def _fill_func_list(self):
        pass

    def _draw_call_graph(self):
        pass
