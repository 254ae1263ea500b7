LANG_DATA = {
    "zh": {
    },
    "en": {
    },
}
