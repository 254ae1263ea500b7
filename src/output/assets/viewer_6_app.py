class DisasmApp(ListingViewMixin, AnalysisViewsMixin, DialogsSimMixin, ResourceBrowserMixin):
    """Main window of the viewer."""
