// What the root component hands every screen: the state it shows and the actions its
// controls run. Kept apart from StudioApp so that screens never import the root.
import type { AuthorDraft, CoreInfo, CoreMode, MapStep, PageState } from "../model";

export interface Actions {
  mapNewSoul(): void;
  loadSample(): void;
  verifyChosenPackage(): void;
  editDraft(draft: AuthorDraft): void;
  goToStep(step: MapStep): void;
  continueMapping(): void;
  backFromMapping(): void;
  backFromReview(): void;
  setReviewed(value: boolean): void;
  setAcknowledged(value: boolean): void;
  seal(): void;
  copyReceipt(): void;
  saveCard(): void;
  goVerify(): void;
  verifyCurrentSeal(): void;
  goExport(): void;
  exportBundle(): void;
  setPluginName(name: string): void;
  home(): void;
}

export interface ScreenProps {
  page: PageState;
  busy: boolean;
  coreMode: CoreMode;
  coreInfo: CoreInfo | null;
  actions: Actions;
}
