// The page's Polish texts.

import type { Messages } from "./en";

export const pl: Messages = {
  documentTitle: "Launcher Quorvin",
  logo: "Quorvin",
  settings: "Ustawienia",
  closeWindow: "Zamknij",

  linkWebsite: "Strona",
  linkWiki: "Wiki",
  linkRegister: "Rejestracja",
  linkDiscord: "Discord",

  news: "Aktualności",
  loadingNews: "Wczytywanie aktualności",
  noNews: "Brak aktualności.",

  downloadProgress: "Postęp pobierania",
  hdMapPrefix: "Mapa HD · ",
  updateWaiting: "Pobrano nową aktualizację. Zamknij grę, aby dokończyć aktualizację.",
  gameRunning: "Gra wciąż działa! Musisz ją zamknąć, zanim aktualizacja zostanie zastosowana.",
  applyingUpdate: "Instalowanie aktualizacji...",
  retry: "Ponów",
  applyUpdate: "Zastosuj aktualizację",
  play: "Graj",

  settingsTitle: "Ustawienia",
  closeSettings: "Zamknij ustawienia",
  autoPlay: "Automatyczne uruchamianie",
  autoPlayCaption: "Uruchamiaj grę automatycznie, gdy pliki są aktualne",
  closeOnLaunch: "Zamykaj po uruchomieniu",
  closeOnLaunchCaption: "Zamykaj launcher po uruchomieniu gry",
  repairTitle: "Napraw pliki gry",
  repairCaption: "Usuń wszystkie pliki gry i pobierz je od nowa",
  repair: "Napraw",

  launcherUpdate: "Aktualizacja launchera",
  launcherUpdateProgress: "Pobieranie aktualizacji launchera",
  launcherUpdateAvailable: "Dostępna aktualizacja launchera {version}",
  downloadLauncherUpdate: "Pobierz",
  downloadingLauncherUpdate: "Pobieranie aktualizacji... {percent}%",
  launcherUpdateReady: "Aktualizacja gotowa!",
  restartNow: "Uruchom ponownie",
  launcherUpdateFailed: "Aktualizacja nie powiodła się: {error}",
  retryLauncherUpdate: "Spróbuj ponownie",
  dismissLauncherUpdate: "Zamknij",
};
