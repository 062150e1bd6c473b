// The page's English texts: the reference catalog every other language is checked against.

export const en = {
  documentTitle: "Quorvin Launcher",
  logo: "Quorvin",
  settings: "Settings",
  closeWindow: "Close",

  linkWebsite: "Website",
  linkWiki: "Wiki",
  linkRegister: "Register",
  linkDiscord: "Discord",

  news: "News",
  loadingNews: "Loading news",
  noNews: "No news available.",

  downloadProgress: "Download progress",
  hdMapPrefix: "HD map · ",
  updateWaiting: "A new update has been downloaded. Close the game to finish the update.",
  gameRunning: "The game is still running! You must close it before the update can be applied.",
  applyingUpdate: "Applying update...",
  retry: "Retry",
  applyUpdate: "Apply Update",
  play: "Play",

  settingsTitle: "Settings",
  closeSettings: "Close settings",
  autoPlay: "Auto-play",
  autoPlayCaption: "Automatically launch the game when files are up to date",
  closeOnLaunch: "Close on launch",
  closeOnLaunchCaption: "Close the launcher after starting the game",
  repairTitle: "Repair game files",
  repairCaption: "Delete all game files and re-download from scratch",
  repair: "Repair",

  launcherUpdate: "Launcher update",
  launcherUpdateProgress: "Launcher update download",
  launcherUpdateAvailable: "Launcher update {version} available",
  downloadLauncherUpdate: "Download",
  downloadingLauncherUpdate: "Downloading update... {percent}%",
  launcherUpdateReady: "Update ready!",
  restartNow: "Restart now",
  launcherUpdateFailed: "Update failed: {error}",
  retryLauncherUpdate: "Try again",
  dismissLauncherUpdate: "Dismiss",
};

/** Every catalog has exactly the English keys, each a string. */
export type Messages = { readonly [Key in keyof typeof en]: string };
export type MessageKey = keyof Messages;
