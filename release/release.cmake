set(KALVO_PINNED_VERSION "0.4.39")
set(KALVO_DOWNLOAD_HOST "downloads.kalvo.invalid")
