class ResourceBrowserMixin:
    """Resource list, previews and saving."""

    def _build_res_tab(self, frame):
        pass
