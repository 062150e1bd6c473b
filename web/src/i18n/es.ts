// The page's Spanish texts.

import type { Messages } from "./en";

export const es: Messages = {
  documentTitle: "Lanzador de Quorvin",
  logo: "Quorvin",
  settings: "Ajustes",
  closeWindow: "Cerrar",

  linkWebsite: "Sitio web",
  linkWiki: "Wiki",
  linkRegister: "Registrarse",
  linkDiscord: "Discord",

  news: "Noticias",
  loadingNews: "Cargando noticias",
  noNews: "No hay noticias disponibles.",

  downloadProgress: "Progreso de la descarga",
  hdMapPrefix: "Mapa HD · ",
  updateWaiting: "Se ha descargado una nueva actualización. Cierra el juego para terminar la actualización.",
  gameRunning: "¡El juego sigue en ejecución! Debes cerrarlo antes de poder aplicar la actualización.",
  applyingUpdate: "Aplicando actualización...",
  retry: "Reintentar",
  applyUpdate: "Aplicar actualización",
  play: "Jugar",

  settingsTitle: "Ajustes",
  closeSettings: "Cerrar ajustes",
  autoPlay: "Inicio automático",
  autoPlayCaption: "Iniciar el juego automáticamente cuando los archivos estén al día",
  closeOnLaunch: "Cerrar al iniciar",
  closeOnLaunchCaption: "Cerrar el lanzador después de iniciar el juego",
  repairTitle: "Reparar archivos del juego",
  repairCaption: "Borrar todos los archivos del juego y descargarlos de nuevo desde cero",
  repair: "Reparar",

  launcherUpdate: "Actualización del lanzador",
  launcherUpdateProgress: "Descarga de la actualización del lanzador",
  launcherUpdateAvailable: "Actualización del lanzador {version} disponible",
  downloadLauncherUpdate: "Descargar",
  downloadingLauncherUpdate: "Descargando actualización... {percent}%",
  launcherUpdateReady: "¡Actualización lista!",
  restartNow: "Reiniciar ahora",
  launcherUpdateFailed: "Error en la actualización: {error}",
  retryLauncherUpdate: "Reintentar",
  dismissLauncherUpdate: "Descartar",
};
