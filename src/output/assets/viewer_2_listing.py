class ListingViewMixin:
    """Listing view, navigation, cross references and hex dump."""

    def _build_hex_tab(self, frame):
        pass

    def _build_xref_tab(self, frame):
        pass

    def _show_listing(self):
        pass

    def _fill_hex(self):
        pass

    def _seek(self, addr):
        pass
