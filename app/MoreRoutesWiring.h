#pragma once

// Hands the More screens the application's sharing composers (the routes the More screens cannot
// reach from their own layer).
void installMoreRoutes();
