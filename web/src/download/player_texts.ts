// The texts the player reads about a run, a failure, the game process and the support actions, taken from
// the message catalog in the page's language, with their values filled in.

import { fill, messages } from "../i18n/catalog";

export const TEXTS = {
  checking: messages.checkingFiles,
  downloading: (received: string, total: string) => fill(messages.downloadingOf, { received, total }),
  downloadingClient: messages.downloadingClient,
  unpacking: messages.unpacking,
  verifying: messages.verifying,
  updatingHdMap: messages.updatingHdMap,
  reconnecting: messages.reconnecting,
  waitingForServer: messages.waitingForServer,
  nextTry: (seconds: number, attempt: number, attempts: number) =>
    fill(messages.nextTry, { seconds, attempt, attempts }),
  readyToPlay: messages.readyToPlay,
  paused: messages.downloadPaused,
  failed: messages.updateFailed,
  timeLeft: (time: string) => fill(messages.timeLeft, { time }),
  minutesSeconds: (minutes: number, seconds: number) => fill(messages.durationMinutes, { minutes, seconds }),
  hoursMinutes: (hours: number, minutes: number) => fill(messages.durationHours, { hours, minutes }),
  seconds: (seconds: number) => fill(messages.durationSeconds, { seconds }),

  noConnection: messages.failNoConnection,
  serverUnavailable: messages.failServerUnavailable,
  diskSpace: (figures: string) => fill(messages.failDiskSpace, { figures }),
  diskSpaceNoFigures: messages.failDiskSpaceNoFigures,
  filesInUse: messages.failFilesInUse,
  damagedDownload: messages.failDamagedDownload,
  serverDamaged: messages.failServerDamaged,
  unsignedContent: messages.failUnsignedContent,
  anotherLauncher: messages.failAnotherLauncher,
  gameRunningRepair: messages.failGameRunningRepair,
  pendingUpdateLaunch: messages.failPendingUpdateLaunch,
  clientMissing: messages.failClientMissing,
  launchFailed: messages.failLaunch,
  unknownFailure: messages.failUnknown,
  offlinePlayable: messages.offlinePlayable,
  details: messages.details,
  hideDetails: messages.hideDetails,
  copyDetails: messages.copyDetails,
  detailsCopied: messages.detailsCopied,

  pause: messages.pause,
  resume: messages.resume,
  launching: messages.launching,
  running: messages.running,
  minimize: messages.minimize,

  repairConfirm: (size: string) => fill(messages.repairConfirm, { size }),
  repairConfirmNoSize: messages.repairConfirmNoSize,
  repairConfirmButton: messages.repairConfirmButton,
  repairConfirmation: messages.repairConfirmation,
  cancel: messages.cancel,
  openGameFolder: messages.openGameFolder,
  openLogsFolder: messages.openLogsFolder,
  folderFailed: messages.folderFailed,
} as const;
